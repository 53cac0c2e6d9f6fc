# The answer is the gateway's text as sent, after the matching fields.
open 0
gw answer 2001 {6}|Y|balance 100
request 0 R|31|4|2001||X|CUST001
reply-is A|31|4|CUST001|Y|balance 100
