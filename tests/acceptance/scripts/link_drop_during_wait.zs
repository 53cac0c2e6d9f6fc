# A link that breaks while a request waits for its answer ends the wait at once
# with the receive error, not at the time-out; the re-login follows.
config timeout 8000
open 0
gw answer-mode never
gw after 300 drop
request -5 R|1|1|2001||X|CUST001
gw answer-mode normal
status 5 15000
request 0 R|2|2|2001||X|CUST001
reply-is A|2|2|2001|Y|OK
