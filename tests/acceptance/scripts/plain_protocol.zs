# Protocol 0: bare texts both ways, no handshake frame.
open 0 0
request 0 R|7|8|2001||X|CUST001
reply-is A|7|8|2001|Y|OK
# Plain requests go out unprepared.
gw got R|7|8|2001||X|CUST001
close 0
