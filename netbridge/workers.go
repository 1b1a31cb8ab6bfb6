package main

import "time"

// Goroutines for the copies of a fan-out, kept for a while after their copy.
//
// A copy's call chain (open, security, muxer, resource scopes) is deep, so a fresh
// goroutine grows its stack two or three times on every copy, copying it each time. A
// copy handed to a goroutine that ran one before finds its stack grown already. Every
// copy still starts at once on a goroutine of its own: an idle worker takes it, or a new
// one is started for it, so a copy that blocks (a dial, a stalled peer) holds up none of
// the others.

const copyWorkerIdle = 10 * time.Second

var copyJobs = make(chan func())

// runCopy runs job on an idle copy worker, or on a new one when none is idle.
func runCopy(job func()) {
	select {
	case copyJobs <- job:
	default:
		go copyWorker(job)
	}
}

// copyWorker runs job and then the jobs handed to it, until it has been idle for
// copyWorkerIdle.
func copyWorker(job func()) {
	job()
	idle := time.NewTimer(copyWorkerIdle)
	defer idle.Stop()
	for {
		select {
		case next := <-copyJobs:
			next()
			idle.Reset(copyWorkerIdle)
		case <-idle.C:
			return
		}
	}
}
