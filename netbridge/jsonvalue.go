package main

import (
	"errors"
	"fmt"
	"io"
)

// The one-JSON-value reader of the bridge. It gives the same answers, byte for byte and
// error text for error text, as the C++ reader over a Stream (p2p::read_json_text), so a
// handler cannot tell which side read its request.

type scanStep int

const (
	scanMore scanStep = iota
	scanDone
	scanInvalid
)

type scanMode int

const (
	modeStart scanMode = iota
	modeScalar
	modeTopString
	modeInnerString
	modeContainer
)

// valueScanner finds where one JSON value ends, fed one chunk at a time. It checks only
// the structure that decides the end (brackets, strings, escapes); whoever parses the
// text checks the rest.
type valueScanner struct {
	mode    scanMode
	depth   int
	escape  bool
	started bool
	bad     byte
}

func isSpace(c byte) bool { return c == ' ' || c == '\t' || c == '\n' || c == '\r' }

func isScalarChar(c byte) bool {
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
		c == '.'
}

// feed scans data; on scanDone, the count is the number of its bytes that belong to the
// value (and to the whitespace before it).
func (v *valueScanner) feed(data []byte) (int, scanStep) {
	for i, c := range data {
		switch v.mode {
		case modeStart:
			if isSpace(c) {
				continue
			}
			v.started = true
			switch {
			case c == '{' || c == '[':
				v.depth = 1
				v.mode = modeContainer
			case c == '"':
				v.mode = modeTopString
			case isScalarChar(c):
				v.mode = modeScalar
			default:
				v.bad = c
				return i, scanInvalid
			}
		case modeScalar:
			if !isScalarChar(c) {
				return i, scanDone // the delimiter stays unread
			}
		case modeTopString, modeInnerString:
			switch {
			case v.escape:
				v.escape = false
			case c == '\\':
				v.escape = true
			case c == '"':
				if v.mode == modeTopString {
					return i + 1, scanDone
				}
				v.mode = modeContainer
			}
		case modeContainer:
			switch c {
			case '"':
				v.mode = modeInnerString
			case '{', '[':
				v.depth++
			case '}', ']':
				v.depth--
				if v.depth == 0 {
					return i + 1, scanDone
				}
			}
		}
	}
	return len(data), scanMore
}

// readJSONValue reads exactly one JSON value from r and returns its text without the
// whitespace before it. Bytes after the value are read from r but dropped: callers close
// the stream after it. Errors: "EOF" when r ends before a value starts, "unexpected EOF"
// inside one, "json message exceeds <limit> bytes", "invalid character ..." and r's own.
func readJSONValue(r io.Reader, limit int) ([]byte, error) {
	var sc valueScanner
	var text []byte
	buf := make([]byte, 4096)
	for {
		n, err := r.Read(buf)
		if n > 0 {
			chunk := buf[:n]
			used, step := sc.feed(chunk)
			if step == scanInvalid {
				return nil, fmt.Errorf("invalid character '%s' looking for beginning of value", string([]byte{sc.bad}))
			}
			if len(text)+used > limit {
				return nil, fmt.Errorf("json message exceeds %d bytes", limit)
			}
			text = append(text, chunk[:used]...)
			if step == scanDone {
				return trimLeadingSpace(text), nil
			}
		}
		if errors.Is(err, io.EOF) {
			if sc.mode == modeScalar {
				return trimLeadingSpace(text), nil
			}
			if sc.started {
				return nil, errors.New("unexpected EOF")
			}
			return nil, errors.New("EOF")
		}
		if err != nil {
			return nil, err
		}
	}
}

func trimLeadingSpace(b []byte) []byte {
	i := 0
	for i < len(b) && isSpace(b[i]) {
		i++
	}
	return b[i:]
}
