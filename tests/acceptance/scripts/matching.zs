# Answers whose fields 1 and 2 belong to no request are dropped; the own one is returned.
open 0
gw non-matching 2
request 0 R|555|9|2001||X|CUST001
reply-is A|555|9|2001|Y|OK
trace-count 2 [0]丢弃一个序号不对的应答包[
gw no-violations
