@echo off
rem dgrelay-loop.cmd: keeps dgrelay serving, the counterpart of the systemd
rem unit on Linux. dgrelay serves one client per run and exits when its relay
rem ends; this starts it again after every run, two seconds later, in the
rem folder of this file, so that it reads the Varnok.txt beside it and writes
rem its spy files there. Stop it with Ctrl+C, then answer Y to "Terminate
rem batch job (Y/N)?".
setlocal
cd /d "%~dp0"
:again
dgrelay.exe
echo dgrelay-loop: dgrelay.exe ended with status %ERRORLEVEL%, starting it again in 2 seconds
rem timeout needs a console to read from; where it has none (input
rem redirected) it fails at once, and ping waits instead.
timeout /t 2 /nobreak >nul 2>&1 || ping -n 3 127.0.0.1 >nul
goto again
