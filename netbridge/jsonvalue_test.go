package main

import (
	"bytes"
	"strings"
	"testing"
	"testing/iotest"
)

// The reader must find the same end of a value however the bytes arrive: whole, or one
// byte per read (every boundary falls inside a string, an escape or a number).
func TestReadJSONValueWholeAndByteByByte(t *testing.T) {
	cases := []struct {
		in, want, err string
	}{
		{in: "{\"n\":1}\n{\"next\":2}", want: "{\"n\":1}"},
		{in: " \r\n[1,{\"a\":\"]}\\\"\\\\\"},[]]tail", want: "[1,{\"a\":\"]}\\\"\\\\\"},[]]"},
		{in: "\"x\\\"y\"z", want: "\"x\\\"y\""},
		{in: "12.5e-3,", want: "12.5e-3"},
		{in: "null", want: "null"},
		{in: "", err: "EOF"},
		{in: " \n ", err: "EOF"},
		{in: "{\"a\":[1,2", err: "unexpected EOF"},
		{in: "\"open", err: "unexpected EOF"},
		{in: "}", err: "invalid character '}' looking for beginning of value"},
		{in: "\"" + strings.Repeat("x", 31) + "\"", err: "json message exceeds 32 bytes"},
		{in: "\"" + strings.Repeat("x", 30) + "\"", want: "\"" + strings.Repeat("x", 30) + "\""},
	}
	for _, c := range cases {
		for _, oneByte := range []bool{false, true} {
			r := bytes.NewReader([]byte(c.in))
			var got []byte
			var err error
			if oneByte {
				got, err = readJSONValue(iotest.OneByteReader(r), 32)
			} else {
				got, err = readJSONValue(r, 32)
			}
			if c.err != "" {
				if err == nil || err.Error() != c.err {
					t.Errorf("%q (one byte %v): error %v, want %q", c.in, oneByte, err, c.err)
				}
				continue
			}
			if err != nil || string(got) != c.want {
				t.Errorf("%q (one byte %v): %q, %v; want %q", c.in, oneByte, got, err, c.want)
			}
		}
	}
}
