; The privileged service. It is registered and removed by the service program's own
; commands ("vexahelper.exe install" and "uninstall"), so that the registration is the
; one the host repairs on demand. Removal falls back to the service manager when the
; command cannot do it (the program is missing or broken): a service that cannot be
; removed is one of the things an uninstaller exists to fix.

!define SC_MANAGER_CONNECT 0x0001
!define SERVICE_QUERY_STATUS 0x0004
!define SERVICE_CONTROL_STOP 1
!define SERVICE_STOPPED 1
!define ERROR_SERVICE_DOES_NOT_EXIST 1060

!macro HELPER_SERVICE_FUNCTIONS un
; Out: $R0 = "absent", "present", or "unknown" when the service manager cannot be asked.
Function ${un}QueryHelperService
  Push $R1
  Push $R2
  StrCpy $R0 unknown
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .R1'
  StrCmp $R1 0 done
  System::Call 'advapi32::OpenServiceW(p R1, w "${SERVICE_NAME}", i ${SERVICE_QUERY_STATUS}) p .R2 ?e'
  Pop $R0       ; the call's last error
  ${If} $R2 != 0
    StrCpy $R0 present
    System::Call 'advapi32::CloseServiceHandle(p R2)'
  ${ElseIf} $R0 = ${ERROR_SERVICE_DOES_NOT_EXIST}
    StrCpy $R0 absent
  ${Else}
    StrCpy $R0 unknown
  ${EndIf}
  System::Call 'advapi32::CloseServiceHandle(p R1)'
  done:
  Pop $R2
  Pop $R1
FunctionEnd

; Stops the service through the service manager, waits until it has stopped, and
; deletes it with its event-log source. Out: $R0 = 1 on success.
Function ${un}DeleteHelperServiceDirectly
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R0 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .R1'
  StrCmp $R1 0 done
  System::Call 'advapi32::OpenServiceW(p R1, w "${SERVICE_NAME}", i ${SERVICE_ACCESS}) p .R2'
  StrCmp $R2 0 close_manager
  System::Call '*(i, i, i, i, i, i, i) p .R3'     ; SERVICE_STATUS
  System::Call 'advapi32::ControlService(p R2, i ${SERVICE_CONTROL_STOP}, p R3) i'
  StrCpy $R5 0
  wait_stopped:
    System::Call 'advapi32::QueryServiceStatus(p R2, p R3) i .R4'
    StrCmp $R4 0 stopped_or_gone
    System::Call '*$R3(i, i .R4)'
    IntCmp $R4 ${SERVICE_STOPPED} stopped_or_gone
    IntCmp $R5 ${SERVICE_STOP_TIMEOUT_MS} stopped_or_gone 0 stopped_or_gone
    Sleep 250
    IntOp $R5 $R5 + 250
    Goto wait_stopped
  stopped_or_gone:
  System::Free $R3
  System::Call 'advapi32::DeleteService(p R2) i .R0'
  System::Call 'advapi32::CloseServiceHandle(p R2)'
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  close_manager:
  System::Call 'advapi32::CloseServiceHandle(p R1)'
  done:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; Stops and removes the service of an installed version (the program in $INSTDIR, when
; there is one). Out: $R0 = 1 when no service is left.
Function ${un}RemoveHelperService
  Push $R1
  Call ${un}QueryHelperService
  ${If} $R0 == absent
    StrCpy $R0 1
    Goto done
  ${EndIf}
  DetailPrint "$(TextRemovingService)"
  ${If} ${FileExists} "$INSTDIR\${HELPER_EXE}"
    nsExec::ExecToLog '"$INSTDIR\${HELPER_EXE}" uninstall'
    Pop $R1
    DetailPrint "${HELPER_EXE} uninstall: $R1"
  ${EndIf}
  Call ${un}QueryHelperService
  ${If} $R0 != absent
    Call ${un}DeleteHelperServiceDirectly
    Call ${un}QueryHelperService
  ${EndIf}
  ${If} $R0 == absent
    StrCpy $R0 1
  ${Else}
    StrCpy $R0 0
  ${EndIf}
  done:
  Pop $R1
FunctionEnd
!macroend

!define SERVICE_ACCESS 0x00010024   ; SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE
!insertmacro HELPER_SERVICE_FUNCTIONS ""
!insertmacro HELPER_SERVICE_FUNCTIONS "un."
