# A gateway that stops answering past the keep-alive limit loses the link; a re-login follows.
config keepalive-idle 1
config keepalive-wait 1
config keepalive-misses 1
open 0
gw silent on
status 6 15000
gw silent off
gw logins 2
status 5 15000
request 0 R|4|4|2001||X|CUST001
reply-is A|4|4|2001|Y|OK
