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
// Standard input closing ends the program.
package main

import (
	"context"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out sync.Mutex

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
	flag.Parse()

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
