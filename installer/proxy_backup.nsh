; The host keeps the user's own proxy settings in its backup key while its proxy is in
; force, and puts them back when its window closes or at its next launch. A host that
; was killed leaves the backup behind; an uninstall is the last chance to put the
; user's settings back, the same way the host does: the backed-up values are written
; into Internet Settings (no "ProxyServer" in the backup deletes it; the user's proxy
; script, "AutoConfigURL", goes back byte for byte, or is deleted when the backup has
; none), WinINet is told, and only then is the backup deleted. A backup that cannot be
; written back is kept.

!define HKEY_CURRENT_USER_HANDLE -2147483647   ; (HKEY)0x80000001, sign-extended
!define KEY_READ 0x20019
!define RRF_RT_ANY_NOEXPAND 0x1000FFFF   ; any type, as stored
!define AUTO_CONFIG_BUFFER 8192
!define INTERNET_OPTION_SETTINGS_CHANGED 39
!define INTERNET_OPTION_REFRESH 37

; "AutoConfigURL" from the backup into Internet Settings, type and bytes as they are; sets
; the error flag when it cannot be put back.
Function un.RestoreProxyScript
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  System::Alloc ${AUTO_CONFIG_BUFFER}
  Pop $R1
  StrCpy $R3 ${AUTO_CONFIG_BUFFER}
  System::Call 'advapi32::RegGetValueW(p ${HKEY_CURRENT_USER_HANDLE}, w "${PROXY_BACKUP_KEY}", w "AutoConfigURL", i ${RRF_RT_ANY_NOEXPAND}, *i .R2, p R1, *i R3 R3) i .R0'
  ${If} $R0 = 0
    System::Call 'advapi32::RegSetKeyValueW(p ${HKEY_CURRENT_USER_HANDLE}, w "${INTERNET_SETTINGS_KEY}", w "AutoConfigURL", i R2, p R1, i R3) i .R0'
    ${If} $R0 != 0
      SetErrors
    ${EndIf}
  ${ElseIf} $R0 = 2   ; ERROR_FILE_NOT_FOUND: the user had no script
    DeleteRegValue HKCU "${INTERNET_SETTINGS_KEY}" "AutoConfigURL"
    ClearErrors
  ${Else}
    SetErrors
  ${EndIf}
  System::Free $R1
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function un.RestoreProxyBackup
  Push $R0
  Push $R1
  Push $R2
  System::Call 'advapi32::RegOpenKeyExW(p ${HKEY_CURRENT_USER_HANDLE}, w "${PROXY_BACKUP_KEY}", i 0, i ${KEY_READ}, *p .R1) i .R0'
  StrCmp $R0 0 0 done          ; no backup: the settings are the user's own
  System::Call 'advapi32::RegCloseKey(p R1)'
  DetailPrint "$(TextRestoringProxy)"

  ClearErrors
  ReadRegDWORD $R1 HKCU "${PROXY_BACKUP_KEY}" "ProxyEnable"
  ${If} ${Errors}
    StrCpy $R1 0
  ${EndIf}
  ClearErrors
  ReadRegStr $R2 HKCU "${PROXY_BACKUP_KEY}" "ProxyServer"
  ClearErrors
  WriteRegDWORD HKCU "${INTERNET_SETTINGS_KEY}" "ProxyEnable" $R1
  ${If} $R2 != ""
    WriteRegStr HKCU "${INTERNET_SETTINGS_KEY}" "ProxyServer" $R2
  ${Else}
    DeleteRegValue HKCU "${INTERNET_SETTINGS_KEY}" "ProxyServer"
    ClearErrors                ; a missing value is fine
  ${EndIf}
  ${IfNot} ${Errors}
    Call un.RestoreProxyScript
  ${EndIf}
  ${IfNot} ${Errors}
    DeleteRegKey HKCU "${PROXY_BACKUP_KEY}"
    System::Call 'wininet::InternetSetOptionW(p 0, i ${INTERNET_OPTION_SETTINGS_CHANGED}, p 0, i 0) i'
    System::Call 'wininet::InternetSetOptionW(p 0, i ${INTERNET_OPTION_REFRESH}, p 0, i 0) i'
  ${EndIf}
  done:
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
