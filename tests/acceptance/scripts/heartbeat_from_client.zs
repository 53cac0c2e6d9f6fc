# After a silent second the client sends heartbeats, and the link stays up.
config keepalive-idle 1
config keepalive-wait 3
config keepalive-misses 3
open 0
gw heartbeats 2
status 5
gw no-violations
