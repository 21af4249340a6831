; Names the installer shares with the programs it installs. The service name and the
; data folder come from the build (make-installer passes them), so that a build with
; other service settings gets an installer that removes exactly what it registered.
!define PRODUCT_NAME "Vexa加速器"
!define PRODUCT_KEY "vexaapp"                      ; registry folders and the Run value
!define INSTALL_FOLDER "Vexa Accelerator"          ; under Program Files; the blank is kept on purpose
!define HOST_EXE "vexaapp.exe"
!define HELPER_EXE "vexahelper.exe"
!define HOST_WINDOW_CLASS "FLUTTER_RUNNER_WIN32_WINDOW"
!define MANIFEST_FILE "install-manifest.txt"        ; the installed files, one per line
!define UNINSTALLER_EXE "uninstall.exe"
!define HOST_BOOTSTRAP_LOG "vexaapp-bootstrap.log"  ; the host's log files; they are also
!define HOST_LOG "vexaapp.log"                      ; kept in the temporary folder

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_KEY}"
!define INTERNET_SETTINGS_KEY "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
!define PROXY_BACKUP_KEY "Software\${PRODUCT_KEY}\SystemProxyBackup"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\${SERVICE_NAME}"

; How long a running host gets to close after it was asked to, and how long the service
; gets to stop.
!define HOST_CLOSE_TIMEOUT_MS 30000
!define SERVICE_STOP_TIMEOUT_MS 30000

; Exit codes of the installer and the uninstaller (0 is success; NSIS itself uses 1 for
; a cancel by the user and 2 for any other abort, such as a file that cannot be written).
!define EXIT_HOST_BUSY 3        ; the running host did not close
!define EXIT_SERVICE_REMOVAL 4  ; the old service could not be stopped or removed
!define EXIT_SERVICE_INSTALL 5  ; the service could not be registered or started
!define EXIT_SETUP_RUNNING 6    ; another setup or uninstall of the product is running
!define EXIT_FOLDER_ACCESS 7    ; the install folder or the data folder could not be made safe
!define EXIT_NOT_ADMINISTRATOR 740  ; ERROR_ELEVATION_REQUIRED: not run as an administrator
