# The link breaks while the re-login waits for its answer; the next attempt logs in.
open 0
gw login-delay 2000
gw drop
gw connections 2
wait 300
gw drop
gw login-delay 0
status 5 15000
gw connections 3
request 0 R|9|3|2001||X|CUST001
reply-is A|9|3|2001|Y|OK
