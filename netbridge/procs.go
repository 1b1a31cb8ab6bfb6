package main

import "C"

import (
	"os"
	"runtime"
)

// nb_limit_procs caps the processors the runtime schedules the bridge's goroutines on at
// n, when it has more. A user's node carries one person's traffic as many short hand-offs
// between goroutines (a stream's open, its frames, a connection's reader and writer), not
// as parallel work; given more processors than that work can use, the runtime spreads
// the goroutines over more threads and spends its time waking and stealing between them,
// which on a busy machine costs throughput and latency. A GOMAXPROCS set in the
// environment is left as it is; n below 1 does nothing.
//
//export nb_limit_procs
func nb_limit_procs(n C.int) {
	limitProcs(int(n))
}

func limitProcs(limit int) {
	if limit < 1 || os.Getenv("GOMAXPROCS") != "" {
		return
	}
	if runtime.GOMAXPROCS(0) > limit {
		runtime.GOMAXPROCS(limit)
	}
}
