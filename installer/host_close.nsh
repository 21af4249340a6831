; Asking a running host to close, the way a user closes its window: WM_CLOSE makes the
; host put the user's own proxy back and end cleanly. The host is never killed; one
; that does not end in time fails the setup instead.
;
; Windows of the class are closed only when their process is vexaapp.exe: other
; programs built with the same UI toolkit share the window class name. A host without a
; visible window (still starting, or in another session) still holds the single-instance
; mutex; it is waited for until the time runs out.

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
  StrCpy $R6 0   ; milliseconds spent waiting for a host without a window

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
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${HOST_INSTANCE_MUTEX}") p .R1'
    ${If} $R1 == 0
      StrCpy $R0 1
      Goto done
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p R1)'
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
