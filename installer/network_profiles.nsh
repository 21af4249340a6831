; Windows remembers a network profile for every network an adapter joined. The tunnel
; adapters' profiles (named after the adapter: "Vexa", "Vexa 2", ...) outlive them; the
; service deletes them before each tunnel start, by the same rule (the name begins with
; the adapter's base name, case-sensitively), and the uninstaller deletes the last ones.

!define NETWORK_PROFILES_KEY "SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles"

Function un.RemoveTunnelNetworkProfiles
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R0 0
  StrLen $R3 "${TUN_DEVICE_NAME}"
  next_profile:
    ClearErrors
    EnumRegKey $R1 HKLM "${NETWORK_PROFILES_KEY}" $R0
    StrCmp $R1 "" done
    ReadRegStr $R2 HKLM "${NETWORK_PROFILES_KEY}\$R1" "ProfileName"
    StrCpy $R2 $R2 $R3
    StrCmpS $R2 "${TUN_DEVICE_NAME}" 0 keep
    ClearErrors
    DeleteRegKey HKLM "${NETWORK_PROFILES_KEY}\$R1"
    IfErrors keep next_profile    ; deleted: the same index names the next profile
  keep:
    IntOp $R0 $R0 + 1
    Goto next_profile
  done:
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
