; The list of installed files ("install-manifest.txt" in the install folder, one path
; relative to it per line, written by the installer from the payload it carries). An
; upgrade removes the files of the old version by its list before it writes its own, so
; a file dropped between versions does not linger; the uninstaller removes them by the
; same list, so nothing a user put into the folder is deleted with it.

!macro MANIFEST_FUNCTIONS un
; Deletes every file the manifest in $INSTDIR lists, the folders that become empty, and
; the manifest. Lines that could reach outside $INSTDIR are skipped.
Function ${un}RemoveListedFiles
  Push $R0
  Push $R1
  Push $R2
  ClearErrors
  FileOpen $R0 "$INSTDIR\${MANIFEST_FILE}" r
  IfErrors done
  next_line:
    ClearErrors
    FileRead $R0 $R1
    IfErrors close
    Push $R1
    Call ${un}TrimLineEnd
    Pop $R1
    StrCmp $R1 "" next_line
    Push $R1
    Call ${un}IsSafeRelativePath
    Pop $R2
    StrCmp $R2 1 0 next_line
    Delete "$INSTDIR\$R1"
    remove_parents:               ; the file's folders, innermost first, while empty
      ${GetParent} "$R1" $R1
      StrCmp $R1 "" next_line
      RMDir "$INSTDIR\$R1"
      Goto remove_parents
  close:
  FileClose $R0
  Delete "$INSTDIR\${MANIFEST_FILE}"
  done:
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Stack: line -> line without its CR and LF.
Function ${un}TrimLineEnd
  Exch $R0
  Push $R1
  loop:
    StrCpy $R1 $R0 1 -1
    StrCmp $R1 "$\r" trim
    StrCmp $R1 "$\n" trim
    Goto done
  trim:
    StrCpy $R0 $R0 -1
    Goto loop
  done:
  Pop $R1
  Exch $R0
FunctionEnd

; Stack: path -> 1 when it is relative and stays below the folder ("..", drive letters,
; streams and leading separators are refused), else 0.
Function ${un}IsSafeRelativePath
  Exch $R0
  Push $R1
  Push $R2
  StrCpy $R1 $R0 1
  StrCmp $R1 "\" unsafe
  StrCmp $R1 "/" unsafe
  StrCpy $R2 0
  loop:
    StrCpy $R1 $R0 1 $R2
    StrCmp $R1 "" safe
    StrCmp $R1 ":" unsafe
    StrCpy $R1 $R0 2 $R2
    StrCmp $R1 ".." unsafe
    IntOp $R2 $R2 + 1
    Goto loop
  safe:
    StrCpy $R0 1
    Goto done
  unsafe:
    StrCpy $R0 0
  done:
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend

!insertmacro MANIFEST_FUNCTIONS ""
!insertmacro MANIFEST_FUNCTIONS "un."
