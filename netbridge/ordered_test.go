package main

import (
	"context"
	"sync"
	"testing"
	"time"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
)

// recorder collects the numbers a sequencer hands over.
type recorder struct {
	mu  sync.Mutex
	got []uint32
}

func (r *recorder) deliver(in *inbound) {
	r.mu.Lock()
	r.got = append(r.got, in.seq)
	r.mu.Unlock()
}

func (r *recorder) snapshot() []uint32 {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]uint32(nil), r.got...)
}

// waitFor polls until the recorder holds n numbers (or a generous bound passes).
func (r *recorder) waitFor(t *testing.T, n int) []uint32 {
	t.Helper()
	for end := time.Now().Add(5 * time.Second); time.Now().Before(end); time.Sleep(time.Millisecond) {
		if got := r.snapshot(); len(got) >= n {
			return got
		}
	}
	t.Fatalf("handed over %v, want %d numbers", r.snapshot(), n)
	return nil
}

func equal(a, b []uint32) bool {
	if len(a) != len(b) {
		return false
	}
	for i := range a {
		if a[i] != b[i] {
			return false
		}
	}
	return true
}

// expire runs the sequencer's gap timer now.
func expire(q *sequencer) {
	q.mu.Lock()
	gen := q.gen
	q.mu.Unlock()
	q.gapExpired(gen)
}

// primed is a sequencer that has already handed over stream 1; its gaps wait an hour, so
// what it hands over at once does not depend on the machine's speed.
func primed(r *recorder) *sequencer {
	q := &sequencer{deliver: r.deliver, hold: time.Hour, window: orderedWindow}
	q.add(&inbound{seq: 1})
	expire(q)
	return q
}

func TestSequencerHandsOverInStreamOrder(t *testing.T) {
	cases := []struct {
		name    string
		arrive  []uint32
		want    []uint32 // after stream 1
		instant int      // how many go before any gap is given up on
	}{
		{"in order", []uint32{3, 5, 7}, []uint32{3, 5, 7}, 3},
		{"swapped pair", []uint32{5, 3, 7}, []uint32{3, 5, 7}, 3},
		{"reversed burst", []uint32{11, 9, 7, 5, 3}, []uint32{3, 5, 7, 9, 11}, 5},
		// 3 never comes (a stream of another protocol): 5 and 7 wait for it, then go on.
		{"gap never filled", []uint32{5, 7}, []uint32{5, 7}, 0},
		{"two gaps", []uint32{5, 9, 11, 3}, []uint32{3, 5, 9, 11}, 2},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var r recorder
			q := primed(&r)
			for _, seq := range c.arrive {
				q.add(&inbound{seq: seq})
			}
			if instant := len(r.snapshot()) - 1; instant != c.instant {
				t.Errorf("handed over at once %d, want %d", instant, c.instant)
			}
			for len(r.snapshot()) < len(c.want)+1 {
				expire(q)
			}
			if got := r.snapshot()[1:]; !equal(got, c.want) {
				t.Errorf("handed over %v, want %v", got, c.want)
			}
		})
	}
	t.Run("the first message waits for earlier ones", func(t *testing.T) {
		var r recorder
		q := &sequencer{deliver: r.deliver, hold: time.Hour, window: orderedWindow}
		for _, seq := range []uint32{13, 5, 9, 7, 11, 3} {
			q.add(&inbound{seq: seq})
		}
		if len(r.snapshot()) != 0 {
			t.Fatalf("handed over %v before the wait", r.snapshot())
		}
		expire(q)
		if got := r.snapshot(); !equal(got, []uint32{3, 5, 7, 9, 11, 13}) {
			t.Errorf("handed over %v", got)
		}
	})
	t.Run("a gap is given up on by itself", func(t *testing.T) {
		var r recorder
		q := &sequencer{deliver: r.deliver, hold: time.Millisecond, window: orderedWindow}
		for _, seq := range []uint32{1, 5, 7} {
			q.add(&inbound{seq: seq})
		}
		if got := r.waitFor(t, 3); !equal(got, []uint32{1, 5, 7}) {
			t.Errorf("handed over %v", got)
		}
	})
	t.Run("progress restarts the wait", func(t *testing.T) {
		// A timer that was running when the gap before it moved must not skip the next gap.
		var r recorder
		q := primed(&r)
		q.add(&inbound{seq: 7})
		stale := q.gen
		q.add(&inbound{seq: 3})
		q.gapExpired(stale)
		if got := r.snapshot(); !equal(got, []uint32{1, 3}) {
			t.Errorf("handed over %v: a stale timer skipped the gap before 7", got)
		}
	})
	t.Run("late after the gap was given up", func(t *testing.T) {
		var r recorder
		q := primed(&r)
		q.add(&inbound{seq: 11})
		expire(q)
		q.add(&inbound{seq: 9})
		q.add(&inbound{seq: 13})
		if got := r.snapshot(); !equal(got, []uint32{1, 11, 9, 13}) {
			t.Errorf("handed over %v", got)
		}
	})
	t.Run("a window's worth behind a gap goes ahead without waiting", func(t *testing.T) {
		var r recorder
		q := primed(&r)
		for i := 0; i < orderedWindow-1; i++ {
			q.add(&inbound{seq: uint32(5 + 2*i)})
		}
		if got := r.snapshot(); len(got) != 1 {
			t.Fatalf("handed over %v while the gap may still be the sender's own", got)
		}
		q.add(&inbound{seq: uint32(5 + 2*(orderedWindow-1))})
		if got := r.snapshot(); len(got) != orderedWindow+1 {
			t.Errorf("handed over %d at once, want all %d", len(got), orderedWindow+1)
		}
	})
}

// A hand-over is a call into C++ that may take a while: the goroutines of later streams
// must not queue up behind it, yet hand-overs stay one at a time and in stream order.
func TestSequencerHandsOverOutsideTheLock(t *testing.T) {
	var (
		mu       sync.Mutex
		got      []uint32
		inside   int
		overlaps int
	)
	firstIn, release := make(chan struct{}), make(chan struct{})
	q := &sequencer{hold: time.Hour, window: orderedWindow}
	q.deliver = func(in *inbound) {
		mu.Lock()
		inside++
		if inside > 1 {
			overlaps++
		}
		mu.Unlock()
		if in.seq == 1 {
			close(firstIn)
			<-release
		}
		mu.Lock()
		inside--
		got = append(got, in.seq)
		mu.Unlock()
	}
	q.add(&inbound{seq: 1})
	go expire(q) // gives up on the connection's first wait: stream 1 goes, and blocks
	<-firstIn

	// While stream 1's hand-over is under way, the next streams are added from goroutines
	// of their own, in a scrambled order (fewer than a window's worth, so no gap is given
	// up on); each add must come back at once.
	const n = orderedWindow - 1
	var wg sync.WaitGroup
	for i := n; i >= 1; i-- {
		wg.Add(1)
		go func(seq uint32) {
			defer wg.Done()
			q.add(&inbound{seq: seq})
		}(uint32(1 + 2*i))
	}
	added := make(chan struct{})
	go func() { wg.Wait(); close(added) }()
	select {
	case <-added:
	case <-time.After(10 * time.Second):
		t.Fatal("adds waited for a hand-over in progress")
	}
	close(release)

	want := []uint32{1}
	for i := 1; i <= n; i++ {
		want = append(want, uint32(1+2*i))
	}
	for end := time.Now().Add(10 * time.Second); time.Now().Before(end); time.Sleep(time.Millisecond) {
		mu.Lock()
		done := len(got) == len(want)
		mu.Unlock()
		if done {
			break
		}
	}
	mu.Lock()
	defer mu.Unlock()
	if !equal(got, want) {
		t.Errorf("handed over %v", got)
	}
	if overlaps != 0 {
		t.Errorf("%d hand-overs ran alongside another", overlaps)
	}
}

// What the host knows of a gap's streams steers the wait: streams of other protocols are
// not waited for at all, and a stream on its way is waited for past the hold, until it
// comes or the longest wait has passed.
func TestSequencerWaitsForWhatIsOnItsWayOnly(t *testing.T) {
	known := func(states map[uint32]gapState) func(from, to uint32) gapState {
		return func(from, to uint32) gapState {
			out := gapForeign
			for id := from; id <= to; id += 2 {
				switch states[id] {
				case gapOnItsWay:
					return gapOnItsWay
				case gapUnknown:
					out = gapUnknown
				}
			}
			return out
		}
	}
	t.Run("another protocol's stream is skipped at once", func(t *testing.T) {
		var r recorder
		q := primed(&r)
		q.gap = known(map[uint32]gapState{3: gapForeign, 7: gapForeign, 9: gapForeign})
		q.add(&inbound{seq: 5})
		q.add(&inbound{seq: 11})
		if got := r.snapshot(); !equal(got, []uint32{1, 5, 11}) {
			t.Errorf("handed over %v", got)
		}
	})
	t.Run("a stream on its way is waited for past the hold", func(t *testing.T) {
		var r recorder
		q := &sequencer{deliver: r.deliver, hold: time.Millisecond, window: orderedWindow, maxWait: time.Hour}
		q.add(&inbound{seq: 1})
		r.waitFor(t, 1)
		q.gap = known(map[uint32]gapState{3: gapOnItsWay})
		q.add(&inbound{seq: 5})
		time.Sleep(30 * time.Millisecond) // many holds
		if got := r.snapshot(); !equal(got, []uint32{1}) {
			t.Fatalf("handed over %v while 3 was on its way", got)
		}
		q.add(&inbound{seq: 3})
		if got := r.snapshot(); !equal(got, []uint32{1, 3, 5}) {
			t.Errorf("handed over %v", got)
		}
	})
	t.Run("a stream that never comes is given up after the longest wait", func(t *testing.T) {
		var r recorder
		q := &sequencer{deliver: r.deliver, hold: time.Millisecond, window: orderedWindow,
			maxWait: 20 * time.Millisecond}
		q.add(&inbound{seq: 1})
		r.waitFor(t, 1)
		q.gap = known(map[uint32]gapState{3: gapOnItsWay})
		q.add(&inbound{seq: 5})
		if got := r.waitFor(t, 2); !equal(got, []uint32{1, 5}) {
			t.Errorf("handed over %v", got)
		}
	})
}

// The sequencer relies on the multiplexer's stream numbers: they must be readable from
// the streams the library hands to handlers, and go up by two in the order the opener
// made the streams.
func TestMuxedStreamIDFollowsTheOpenersOrder(t *testing.T) {
	newHost := func() host.Host {
		h, err := libp2p.New(libp2p.ListenAddrStrings("/ip4/127.0.0.1/tcp/0"), libp2p.DisableMetrics())
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { _ = h.Close() })
		return h
	}
	a, b := newHost(), newHost()
	const n = 20
	ids := make(chan uint32, n)
	b.SetStreamHandler("/test/order/1", func(s network.Stream) {
		// A stream of another type in between must neither be read nor disturb the
		// layout learnt from the real ones.
		if _, ok := muxedStreamID(&fakeStream{stream: &fakeStream{}}); ok {
			t.Error("a number read from a stream that holds no yamux stream")
		}
		id, ok := muxedStreamID(s)
		if !ok {
			t.Error("no stream number on an inbound yamux stream")
		}
		ids <- id
		_ = s.Close()
	})
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	if err := a.Connect(ctx, peer.AddrInfo{ID: b.ID(), Addrs: b.Addrs()}); err != nil {
		t.Fatal(err)
	}
	for i := 0; i < n; i++ {
		s, err := a.NewStream(ctx, b.ID(), "/test/order/1")
		if err != nil {
			t.Fatal(err)
		}
		if _, err := s.Write([]byte{byte(i)}); err != nil {
			t.Fatal(err)
		}
		_ = s.CloseWrite()
		defer s.Close()
	}
	var got []uint32
	for i := 0; i < n; i++ {
		select {
		case id := <-ids:
			got = append(got, id)
		case <-ctx.Done():
			t.Fatalf("got %d of %d streams", i, n)
		}
	}
	seen := map[uint32]bool{}
	min := got[0]
	for _, id := range got {
		seen[id] = true
		if id < min {
			min = id
		}
	}
	for i := 0; i < n; i++ {
		if !seen[min+uint32(2*i)] {
			t.Fatalf("stream numbers %v do not go up by two from %d", got, min)
		}
	}
}

// fakeStream is a stream type of another layout; its embedded interface is never called.
type fakeStream struct {
	network.Stream
	stream any
}

type noInnerStream struct{ network.Stream }

func TestMuxedStreamIDRefusesOtherStreamTypes(t *testing.T) {
	var nilFake *fakeStream
	cases := []struct {
		name string
		s    network.Stream
	}{
		{"no stream", nil},
		{"nil pointer", nilFake},
		{"no inner field", &noInnerStream{}},
		{"empty inner field", &fakeStream{}},
		{"inner of another package", &fakeStream{stream: &fakeStream{}}},
		{"inner not a pointer", &fakeStream{stream: 7}},
	}
	for _, c := range cases {
		if id, ok := muxedStreamID(c.s); ok {
			t.Errorf("%s: read number %d", c.name, id)
		}
	}
}
