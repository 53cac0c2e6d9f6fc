// The process-wide push queue: owned by the interface core, filled by the
// receive thread of every connection.
#pragma once

class CCmdQueue;

CCmdQueue* GetPushQueue();
void SetPushQueue(CCmdQueue* queue);
