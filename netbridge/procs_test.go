package main

import (
	"runtime"
	"testing"
)

func TestLimitProcsOnlyLowersAndLeavesAnExplicitSettingAlone(t *testing.T) {
	before := runtime.GOMAXPROCS(0)
	t.Cleanup(func() { runtime.GOMAXPROCS(before) })
	cases := []struct {
		name        string
		env         string
		start, give int
		want        int
	}{
		{"more processors than the limit", "", 8, 4, 4},
		{"fewer processors than the limit", "", 2, 4, 2},
		{"no limit", "", 8, 0, 8},
		{"GOMAXPROCS set by the user", "8", 8, 4, 8},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			t.Setenv("GOMAXPROCS", c.env)
			runtime.GOMAXPROCS(c.start)
			limitProcs(c.give)
			if got := runtime.GOMAXPROCS(0); got != c.want {
				t.Fatalf("GOMAXPROCS %d, want %d", got, c.want)
			}
		})
	}
}
