# The gateway's 15007 push ends the link for good: parked, no re-login, the record still fetchable.
open 0
gw end-of-service
status 2 5000
fetch 0
push-starts B| | |16007|
fetch -20 100
wait 2500
gw connections-exactly 1
status 2
