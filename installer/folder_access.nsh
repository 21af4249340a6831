; The folders the product's programs run from and write to, and who may change them.
;
; The install folder: the service runs vexahelper.exe from it as LocalSystem and loads
; wintun.dll from it, so only SYSTEM and the administrators may change it; users may
; read and run. The access list is protected (nothing inherited from a parent such as a
; drive's root, where users may modify what is below) and set before a file is copied
; in; "vexahelper.exe install" checks it again, and the folders above it.
;
; The data folder (%ProgramData%\vexaapp) and its logs\ folder: the core writes its port
; and flag files there, the host its log, as whichever user runs them; the service
; reads them. The setup creates both, owned by the administrators: users may create
; files in them and change the files they created, and nothing else. In particular no
; user may delete, rename or replace either folder (with a junction, say, through which
; an administrator's uninstall would delete elsewhere), create folders in them, or delete
; another user's files. A link found in the place of either folder is removed first.
;
; Both are set with SetNamedSecurityInfoW (Debian's NSIS has no access-list plug-in), as
; owner and protected access list of a security descriptor written in SDDL.

!define INSTALL_FOLDER_ACCESS "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
; Users: read, run and create files (0x1200ab) in the folder itself; creators: modify
; (0x1301bf) the files they created; SYSTEM and administrators: full control.
!define DATA_FOLDER_ACCESS "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;0x1301bf;;;CO)"

; Deletes folder\name when it is a plain file, or when it is an empty plain folder (a
; flag may be a folder); a link is left alone. Uses $R1 and $R2.
!macro REMOVE_DATA_NAME folder name
  Push "${folder}\${name}"
  Call un.FileAttributes
  Pop $R1
  ${If} $R1 <> ${INVALID_FILE_ATTRIBUTES}
    IntOp $R2 $R1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $R2 = 0
      IntOp $R2 $R1 & ${FILE_ATTRIBUTE_DIRECTORY}
      ${If} $R2 = 0
        Delete "${folder}\${name}"
      ${Else}
        RMDir "${folder}\${name}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400
!define INVALID_FILE_ATTRIBUTES -1
!define SE_FILE_OBJECT 1
; OWNER_ | DACL_ | PROTECTED_DACL_SECURITY_INFORMATION
!define OWNER_DACL_PROTECTED 0x80000005

!macro FILE_ATTRIBUTES_FUNCTION un
; Stack: path -> its attributes, or -1 when it does not exist.
Function ${un}FileAttributes
  Exch $R0
  System::Call 'kernel32::GetFileAttributesW(w R0) i .R0'
  Exch $R0
FunctionEnd
!macroend
!insertmacro FILE_ATTRIBUTES_FUNCTION ""
!insertmacro FILE_ATTRIBUTES_FUNCTION "un."

; Stack: SDDL, path (pushed in that order) -> 0 on success, else the Windows error.
Function SetFolderAccess
  Exch $R0   ; path
  Exch
  Exch $R1   ; SDDL
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w R1, i 1, *p .R2, p 0) i .R3 ?e'
  Pop $R4
  ${If} $R3 = 0
    StrCpy $R0 $R4
    Goto done
  ${EndIf}
  System::Call 'advapi32::GetSecurityDescriptorDacl(p R2, *i .R3, *p .R5, *i .R6) i'
  System::Call 'advapi32::GetSecurityDescriptorOwner(p R2, *p .R6, *i .R3) i'
  System::Call 'advapi32::SetNamedSecurityInfoW(w R0, i ${SE_FILE_OBJECT}, i ${OWNER_DACL_PROTECTED}, p R6, p 0, p R5, p 0) i .R0'
  System::Call 'kernel32::LocalFree(p R2)'
  done:
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Creates the folder $R0 (removing a link found in its place) and gives it the access
; list $R1. Out: $R2 = "" on success, else what went wrong.
Function MakeOwnedFolder
  StrCpy $R2 ""
  Push $R0
  Call FileAttributes
  Pop $R3
  ${If} $R3 != ${INVALID_FILE_ATTRIBUTES}
    IntOp $R4 $R3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $R4 <> 0
      ; A link (a junction, say) is removed, never what it points to.
      System::Call 'kernel32::RemoveDirectoryW(w R0) i .R4 ?e'
      Pop $R5
      ${If} $R4 = 0
        StrCpy $R2 "$R0 is a link and cannot be removed (error $R5)"
        Return
      ${EndIf}
    ${Else}
      IntOp $R4 $R3 & ${FILE_ATTRIBUTE_DIRECTORY}
      ${If} $R4 = 0
        StrCpy $R2 "$R0 is a file, not a folder"
        Return
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ClearErrors
  CreateDirectory "$R0"
  ${If} ${Errors}
    StrCpy $R2 "$R0 cannot be created"
    Return
  ${EndIf}
  Push $R1
  Push $R0
  Call SetFolderAccess
  Pop $R3
  ${If} $R3 <> 0
    StrCpy $R2 "the access list of $R0 cannot be set (error $R3)"
  ${EndIf}
FunctionEnd

; The service's data folder under ProgramData, and its logs\ folder. Out: $R2 as above.
Function MakeDataFolder
  Push $R0
  Push $R1
  Push $R3
  Push $R4
  Push $R5
  Call DataFolderPath
  Pop $R0
  StrCpy $R1 "${DATA_FOLDER_ACCESS}"
  Call MakeOwnedFolder
  ${If} $R2 == ""
    StrCpy $R0 "$R0\logs"
    Call MakeOwnedFolder
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R1
  Pop $R0
FunctionEnd

!macro DATA_FOLDER_PATH un
; Stack: -> %ProgramData%\<data folder name>.
Function ${un}DataFolderPath
  Push $R0
  ReadEnvStr $R0 "ProgramData"
  ${If} $R0 == ""
    StrCpy $R0 "C:\ProgramData"
  ${EndIf}
  StrCpy $R0 "$R0\${DATA_DIR_NAME}"
  Exch $R0
FunctionEnd
!macroend
!insertmacro DATA_FOLDER_PATH ""
!insertmacro DATA_FOLDER_PATH "un."

; Removes from the data folder exactly the names the product writes there, then the
; folder when it is empty. A link in the place of the folder, of logs\ or of one of the
; names is left alone: the uninstall runs as an administrator and must not delete what a
; link points to.
Function un.RemoveDataFolder
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Call un.DataFolderPath
  Pop $R0
  Push $R0
  Call un.FileAttributes
  Pop $R1
  ${If} $R1 = ${INVALID_FILE_ATTRIBUTES}
    Goto done
  ${EndIf}
  IntOp $R2 $R1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
  ${If} $R2 <> 0
    DetailPrint "$(TextDataFolderIsLink) $R0"
    Goto done
  ${EndIf}
  !insertmacro REMOVE_DATA_NAME "$R0" "port"
  !insertmacro REMOVE_DATA_NAME "$R0" "isTunMode"
  !insertmacro REMOVE_DATA_NAME "$R0" "disabledSystemProxy"
  !insertmacro REMOVE_DATA_NAME "$R0" "disabledTun"
  !insertmacro REMOVE_DATA_NAME "$R0" "disabledTunDns"
  Push "$R0\logs"
  Call un.FileAttributes
  Pop $R1
  IntOp $R2 $R1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
  ${If} $R1 <> ${INVALID_FILE_ATTRIBUTES}
  ${AndIf} $R2 = 0
    !insertmacro REMOVE_DATA_NAME "$R0\logs" "${HOST_LOG}"
    RMDir "$R0\logs"
  ${EndIf}
  RMDir "$R0"
  done:
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
