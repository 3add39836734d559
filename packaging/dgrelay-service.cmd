@echo off
rem dgrelay-service.cmd: installs the dgrelay.exe of this folder as the
rem Windows service "dgrelay", or removes it again. From a command prompt
rem run as administrator, in any folder:
rem   dgrelay-service.cmd install     creates the service, starting with
rem                                   Windows, and starts it now
rem   dgrelay-service.cmd uninstall   stops the service and deletes it
rem The service works in this folder: it reads the Varnok.txt beside this
rem file, writes its capture files here and appends its console lines to
rem dgrelay.log here. A run that ends by itself (its relay failed) stops the
rem service with exit code 1, and Windows starts it again 2 seconds later,
rem as dgrelay-loop.cmd does in a console.
setlocal
if /i "%~1"=="install" goto install
if /i "%~1"=="uninstall" goto uninstall
echo usage: %~nx0 install ^| uninstall
exit /b 2

:install
sc create dgrelay binPath= "\"%~dp0dgrelay.exe\" --service" start= auto DisplayName= "dgrelay UDP relay"
if errorlevel 1 exit /b 1
sc description dgrelay "Relays UDP datagrams: %~dp0dgrelay.exe, settings in %~dp0Varnok.txt"
rem Started again after a stop with an error, not only after a crash.
sc failure dgrelay reset= 86400 actions= restart/2000/restart/2000/restart/2000
sc failureflag dgrelay 1
sc start dgrelay
exit /b

:uninstall
sc stop dgrelay
sc delete dgrelay
exit /b
