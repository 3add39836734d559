// The metrics endpoint: HTTP on TCP, served from a thread of its own, that
// gives the counters in the Prometheus text format at /metrics and says
// that the relay runs at /healthz (metricsopen, metricsstart, metricsstop).
// The relay's thread never waits for it: the responder reads the counters
// with relaxed loads and writes the text into a buffer of its own.
#ifndef DGRELAY_METRICS_H
#define DGRELAY_METRICS_H

#include "../net/net.h"

enum {
    metricsdescriptors = 66,  // the most descriptors the endpoint holds at
                              // once: its listener, its wake-up and its
                              // connections
};

// Binds and listens on the first address of *at (an IPv6 one serves IPv6
// only, unless it is "::"), before the relay binds its own port. On failure
// prints why and returns 1, with nothing left open; else 0.
int metricsopen(const destination *at);

// Starts the responder on the listener of metricsopen. On failure prints
// why, closes the listener and returns 1; else 0.
int metricsstart(void);

// Wakes the responder, waits until it has ended, and closes every socket
// of the endpoint. Does nothing when the endpoint is not open; safe to call
// more than once.
void metricsstop(void);

#endif
