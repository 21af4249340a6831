; Asking every running host to close, the way a user closes its window: the host puts
; the user's own proxy back and ends cleanly. The host is never killed; one that does
; not end in time fails the setup instead.
;
; Hosts in this session are asked through their window (WM_CLOSE); windows of the class
; are closed only when their process is vexaapp.exe, since other programs built with the
; same UI toolkit share the window class name. Hosts in every session, those of other
; users included, are asked through the close request in the machine's registry, which
; they watch (vexasetup::RequestHostsClose). Then the setup waits until no process runs
; vexaapp.exe from the install folder, in any session: a process, not the host's
; single-instance mutex, which any user could create to stall an upgrade.

!macro HOST_CLOSE_FUNCTIONS un
; Out: $R0 = 1 when no host runs any more, 0 when one is still running.
Function ${un}CloseRunningHost
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R9
  StrCpy $R0 0
  StrCpy $R9 0   ; the window after which the search goes on
  StrCpy $R6 0   ; milliseconds spent waiting after the close request

  next_window:
    System::Call 'user32::FindWindowExW(p 0, p R9, w "${HOST_WINDOW_CLASS}", p 0) p .R1'
    StrCmp $R1 0 no_more_windows
    StrCpy $R9 $R1
    System::Call 'user32::GetWindowThreadProcessId(p R1, *i .R2)'
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE_AND_QUERY}, i 0, i R2) p .R3'
    StrCmp $R3 0 next_window
    System::Call 'kernel32::QueryFullProcessImageNameW(p R3, i 0, w .R4, *i ${NSIS_MAX_STRLEN}) i .R5'
    ${GetFileName} $R4 $R4
    ${If} $R5 = 0
    ${OrIf} $R4 != "${HOST_EXE}"
      System::Call 'kernel32::CloseHandle(p R3)'
      Goto next_window
    ${EndIf}
    DetailPrint "$(TextClosingHost) (pid $R2)"
    System::Call 'user32::PostMessageW(p R1, i ${WM_CLOSE}, p 0, p 0)'
    System::Call 'kernel32::WaitForSingleObject(p R3, i ${HOST_CLOSE_TIMEOUT_MS}) i .R5'
    System::Call 'kernel32::CloseHandle(p R3)'
    StrCmp $R5 0 0 done   ; still running after the time-out: give up
    StrCpy $R9 0          ; the window list changed: search from the start
    Goto next_window

  no_more_windows:
    StrCmp $R6 0 0 wait_for_hosts   ; asked already
    vexasetup::RequestHostsClose
    Pop $R1
    StrCmp $R1 0 +2
      DetailPrint "close request for hosts in other sessions not written (error $R1)"

  wait_for_hosts:
    Push "$INSTDIR\${HOST_EXE}"
    vexasetup::CountHosts
    Pop $R1
    ${If} $R1 = 0
      StrCpy $R0 1
      Goto done
    ${EndIf}
    ${If} $R6 >= ${HOST_CLOSE_TIMEOUT_MS}
      Goto done
    ${EndIf}
    Sleep 250
    IntOp $R6 $R6 + 250
    StrCpy $R9 0
    Goto next_window

  done:
  Pop $R9
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd
!macroend

!define SYNCHRONIZE 0x00100000
!define SYNCHRONIZE_AND_QUERY 0x00101000   ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
!insertmacro HOST_CLOSE_FUNCTIONS ""
!insertmacro HOST_CLOSE_FUNCTIONS "un."
