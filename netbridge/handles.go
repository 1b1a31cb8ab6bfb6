package main

import (
	"sync"
	"sync/atomic"
)

// handles maps the int64 handles given to C++ onto Go objects. A handle is never reused,
// so a stale handle can only miss, never reach another object. (Thread-safe.)
type handleTable struct {
	mu   sync.RWMutex
	next atomic.Int64
	objs map[int64]any
}

var handles = &handleTable{objs: make(map[int64]any)}

func (t *handleTable) add(o any) int64 {
	h := t.next.Add(1)
	t.mu.Lock()
	t.objs[h] = o
	t.mu.Unlock()
	return h
}

func (t *handleTable) get(h int64) any {
	t.mu.RLock()
	o := t.objs[h]
	t.mu.RUnlock()
	return o
}

// take removes the handle and returns its object (nil when it was not there).
func (t *handleTable) take(h int64) any {
	t.mu.Lock()
	o := t.objs[h]
	delete(t.objs, h)
	t.mu.Unlock()
	return o
}

func getAs[T any](h int64) (T, bool) {
	o, ok := handles.get(h).(T)
	return o, ok
}
