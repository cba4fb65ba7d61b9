echo install: bootstrapping the installer agent
echo install: checking host readiness
echo install: fetching the tap network driver
wait C:\tarnel-demo-go
echo install: installing the tap network driver
echo install: the tap driver is installed
echo install: registering the tarnel service
echo install: installing the notification-area icon
echo install: flushing the installed files
echo install: installed
exit 0
