// A QUIC server for the tests of the QUIC layer and the channel manager:
// quic-go, an independent QUIC stack, on loopback.
//
// It prints one line per event on standard output:
//
//	PORT <port>                      listening
//	CONNECTED <alpn> <server name>   a handshake completed
//	STREAM <id>                      the client opened a stream
//	DATA <id> <hex>                  bytes received on a stream
//	MESSAGES <id> <n>                size-prefixed messages received so far
//	OPENED <n>                       streams it could open (-open)
//	CLOSED <text>                    the connection ended
//
// -mode echo writes every received byte back on its stream; sink only counts.
// -send FILE opens a stream after the handshake and writes the file's bytes.
// -appclose closes the connection at application level after the first data.
// -reply FILE answers every message after a stream's first with the file's
// bytes (the benchmarks time these answers).
// Standard input closing ends the program.
//
// With -client ADDR it is instead the reference client of the benchmarks: it
// connects to a peer in -reply mode (trusting -ca), sends -n copies of the
// message in -msg (keeping at most -window unanswered, or one every -interval
// microseconds) and prints
//
//	RESULT <messages/s> <MB/s> <p50 us> <p99 us> <max us> <cpu ms>
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out sync.Mutex
var replyBytes []byte

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "address to listen on")
	certFile := flag.String("cert", "", "server certificate (PEM)")
	keyFile := flag.String("key", "", "server key (PEM)")
	alpn := flag.String("alpn", "kestro", "application protocol")
	mode := flag.String("mode", "echo", "echo or sink")
	sendFile := flag.String("send", "", "bytes to send on a stream this side opens")
	open := flag.Int("open", 0, "streams to try to open")
	openBytes := flag.String("openbytes", "", "bytes to write on each stream of -open")
	appClose := flag.Bool("appclose", false, "close at application level after the first data")
	quiet := flag.Bool("quiet", false, "no DATA lines")
	reply := flag.String("reply", "", "bytes answering each message after the first")
	clientAddr := flag.String("client", "", "run as the benchmarks' reference client against this address")
	caFile := flag.String("ca", "", "CA the reference client trusts")
	msgFile := flag.String("msg", "", "message the reference client sends")
	count := flag.Int("n", 1000, "messages the reference client sends")
	window := flag.Int("window", 1000, "unanswered messages the reference client allows")
	interval := flag.Int("interval", 0, "microseconds between the reference client's messages (0: as fast as the window allows)")
	flag.Parse()

	if *clientAddr != "" {
		runClient(*clientAddr, *caFile, *alpn, *msgFile, *count, *window, *interval)
		return
	}
	if *reply != "" {
		replyBytes, _ = os.ReadFile(*reply)
	}

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{*alpn}}
	config := &quic.Config{MaxIncomingStreams: 1000, MaxIdleTimeout: 30 * time.Second}
	listener, err := quic.ListenAddr(*addr, tlsConf, config)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	say("PORT %d", listener.Addr().(*net.UDPAddr).Port)

	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()

	for {
		conn, err := listener.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(conn, *mode, *sendFile, *open, *openBytes, *appClose, *quiet)
	}
}

func serve(conn quic.Connection, mode, sendFile string, open int, openBytes string, appClose, quiet bool) {
	state := conn.ConnectionState().TLS
	name := state.ServerName
	if name == "" {
		name = "-"
	}
	say("CONNECTED %s %s", state.NegotiatedProtocol, name)
	if sendFile != "" {
		data, err := os.ReadFile(sendFile)
		if err == nil {
			if stream, err := conn.OpenStream(); err == nil {
				stream.Write(data)
				go handle(conn, stream, mode, false, quiet)
			}
		}
	}
	if open > 0 {
		payload := []byte{0}
		if openBytes != "" {
			if data, err := os.ReadFile(openBytes); err == nil {
				payload = data
			}
		}
		opened := 0
		for i := 0; i < open; i++ {
			stream, err := conn.OpenStream()
			if err != nil {
				break
			}
			go stream.Write(payload)
			opened++
		}
		say("OPENED %d", opened)
	}
	for {
		stream, err := conn.AcceptStream(context.Background())
		if err != nil {
			say("CLOSED %v", err)
			return
		}
		say("STREAM %d", stream.StreamID())
		go handle(conn, stream, mode, appClose, quiet)
	}
}

func handle(conn quic.Connection, stream quic.Stream, mode string, appClose, quiet bool) {
	buffer := make([]byte, 65536)
	total := 0
	var pending []byte
	messages := 0
	for {
		n, err := stream.Read(buffer)
		if n > 0 {
			total += n
			if !quiet {
				say("DATA %d %s", stream.StreamID(), hex.EncodeToString(buffer[:n]))
			}
			pending = append(pending, buffer[:n]...)
			counted := messages
			for len(pending) >= 4 {
				size := int(binary.LittleEndian.Uint32(pending))
				if len(pending) < 4+size {
					break
				}
				pending = pending[4+size:]
				messages++
				if replyBytes != nil && messages > 1 {
					stream.Write(replyBytes)
				}
			}
			if messages != counted {
				say("MESSAGES %d %d", stream.StreamID(), messages)
			}
			if mode == "echo" {
				stream.Write(buffer[:n])
			}
			if appClose {
				conn.CloseWithError(7, "closing")
				return
			}
		}
		if err != nil {
			say("END %d %d", stream.StreamID(), total)
			return
		}
	}
}

func runClient(addr, caFile, alpn, msgFile string, count, window, interval int) {
	pool := x509.NewCertPool()
	if pem, err := os.ReadFile(caFile); err == nil {
		pool.AppendCertsFromPEM(pem)
	}
	message, err := os.ReadFile(msgFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	tlsConf := &tls.Config{RootCAs: pool, NextProtos: []string{alpn}, ServerName: "localhost"}
	conn, err := quic.DialAddr(addr, tlsConf, &quic.Config{})
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	stream, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic_peer:", err)
		os.Exit(2)
	}
	stream.Write(message) // the first message is not answered
	sent := make([]int64, count)
	rtts := make([]time.Duration, 0, count)
	slots := make(chan struct{}, window)
	done := make(chan struct{})
	go func() {
		reader := make([]byte, 65536)
		var pending []byte
		answered := 0
		for answered < count {
			n, err := stream.Read(reader)
			if err != nil {
				break
			}
			pending = append(pending, reader[:n]...)
			for len(pending) >= 4 {
				size := int(binary.LittleEndian.Uint32(pending))
				if len(pending) < 4+size {
					break
				}
				pending = pending[4+size:]
				rtts = append(rtts, time.Duration(time.Now().UnixNano()-atomic.LoadInt64(&sent[answered])))
				answered++
				<-slots
			}
		}
		close(done)
	}()
	var before syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &before)
	start := time.Now()
	next := start
	for i := 0; i < count; i++ {
		if interval > 0 {
			next = next.Add(time.Duration(interval) * time.Microsecond)
			time.Sleep(time.Until(next))
		}
		slots <- struct{}{}
		atomic.StoreInt64(&sent[i], time.Now().UnixNano())
		stream.Write(message)
	}
	<-done
	elapsed := time.Since(start)
	var after syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &after)
	cpu := time.Duration(after.Utime.Nano()+after.Stime.Nano()-before.Utime.Nano()-before.Stime.Nano()) * time.Nanosecond
	sort.Slice(rtts, func(a, b int) bool { return rtts[a] < rtts[b] })
	percentile := func(p float64) int64 {
		if len(rtts) == 0 {
			return 0
		}
		return rtts[int(p*float64(len(rtts)-1))].Microseconds()
	}
	say("RESULT %.0f %.1f %d %d %d %d", float64(len(rtts))/elapsed.Seconds(),
		float64(len(rtts)*len(message))/elapsed.Seconds()/1e6, percentile(0.5), percentile(0.99),
		percentile(1.0), cpu.Milliseconds())
	conn.CloseWithError(0, "done")
}
