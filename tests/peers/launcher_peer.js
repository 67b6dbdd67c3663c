#!/usr/bin/node
// A stand-in launcher for the launcher-link tests. Spawns the client program
// (argv[3], with argv[4..] as its arguments) with the link on descriptor 3,
// runs one scenario, and prints one JSON line on standard output:
//   {"received": [every line the client sent, parsed], "exit": code|null,
//    "signal": name|null, "error": text|null}
//
// Scenarios (argv[2]):
//   ipc   Node's own IPC channel (stdio 'ipc', NODE_CHANNEL_FD set by Node,
//         child.send / 'message'): an action, a heartbeat wait, then quit.
//   app-quit, app-client-fail, app-ctrl-timeout, app-no-vm
//         the application program on Node's IPC channel: waits for the
//         application's first notification, sends visibility actions (one
//         well formed, then malformed ones), and, for app-quit, ends it with
//         SIGTERM as the launcher does; the program's own scenario word is
//         the part after "app-".
//   app-no-socket
//         the application program with NODE_CHANNEL_FD naming a descriptor
//         that is no socket.
//   raw   a plain socket on descriptor 3 and NODE_CHANNEL_FD=3 set here,
//         written byte by byte as the test needs: a command split across
//         writes, malformed lines, an over-long line, a command whose answer
//         is too long to send, then the launcher closes its end.
'use strict';
const { spawn } = require('child_process');

const scenario = process.argv[2];
const program = process.argv[3];
const programArgs = process.argv.slice(4);
const received = [];
let waiters = [];
let done = false;

function finish(result) {
  if (done) return;
  done = true;
  process.stdout.write(JSON.stringify(Object.assign({ received }, result)) + '\n');
  process.exit(0);
}

function onMessage(message) {
  received.push(message);
  waiters = waiters.filter((w) => !w(message));
}

// Resolves with the first later (or already received) message that matches.
function waitFor(predicate) {
  const seen = received.find(predicate);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve) => {
    waiters.push((message) => {
      if (predicate(message)) {
        resolve(message);
        return true;
      }
      return false;
    });
  });
}

const isNotification = (type) => (m) => m && m.channel === 'notification' && m.data && m.data.type === type;
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function watchExit(child) {
  return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ exit: code, signal })));
}

// A whole-run guard: a client that never answers fails the test, it does not
// hang it.
setTimeout(() => finish({ exit: null, signal: null, error: 'timed out in scenario ' + scenario }), 20000).unref();

async function runIpc() {
  const child = spawn(program, programArgs, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const exited = watchExit(child);
  child.on('message', onMessage);
  await waitFor(isNotification('started'));
  child.send({ cmd: 'action', data: { type: 'windowVisibility', args: { visibility: 'hidden' } } });
  await waitFor(isNotification('action'));
  await waitFor((m) => m && m.cmd === 'heartbeat');
  child.send({ cmd: 'quit' });
  await waitFor(isNotification('quit'));
  return exited;
}

async function runRaw() {
  const env = Object.assign({}, process.env, { NODE_CHANNEL_FD: '3' });
  const child = spawn(program, programArgs, { stdio: ['ignore', 'inherit', 'inherit', 'pipe'], env });
  const exited = watchExit(child);
  const link = child.stdio[3];
  let pending = '';
  link.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      try {
        onMessage(JSON.parse(line));
      } catch (e) {
        onMessage({ unparsable: line });
      }
    }
  });
  await waitFor(isNotification('started'));

  // One command in three writes, apart in time so that the client reads
  // them separately.
  const split = '{"cmd":"action","data":{"step":"split"}}\n';
  link.write(split.slice(0, 10));
  await delay(50);
  link.write(split.slice(10, 25));
  await delay(50);
  link.write(split.slice(25));
  await waitFor((m) => isNotification('action')(m) && m.data.args.data.step === 'split');

  // Malformed lines are skipped; the commands around them still work, two
  // commands in one write are both handled, a CR LF ending is accepted.
  link.write('{"cmd":"action","data":{"step":"before"}}\n{not json\n\n[1,2]\n"text"\nnull\n' +
             '{"cmd":42}\n{"other":1}\n{"cmd":"value","value":"x"}\n{"cmd":"value","value":3.9}\r\n' +
             '{"cmd":"action","data":{"step":"after"}}\n');
  await waitFor((m) => isNotification('action')(m) && m.data.args.data.step === 'after');

  // A line far over the command limit is dropped whole, in pieces.
  const huge = '{"cmd":"action","data":"' + 'x'.repeat(200000) + '"}\n';
  link.write(huge.slice(0, 70000));
  await delay(20);
  link.write(huge.slice(70000));
  link.write('{"cmd":"action","data":{"step":"afterHuge"}}\n');
  await waitFor((m) => isNotification('action')(m) && m.data.args.data.step === 'afterHuge');

  // A command whose echo would not fit one outgoing line.
  link.write('{"cmd":"action","data":"' + 'y'.repeat(3000) + '"}\n');
  await waitFor(isNotification('sendFailed'));

  // Heartbeats arrive on their own.
  await waitFor((m) => m && m.cmd === 'heartbeat');

  // The launcher goes away: the client sees the end of the stream and stops.
  link.end('{"cmd":"action","data":{"step":"last"}}');
  return exited;
}

async function runApp() {
  const word = scenario.slice('app-'.length);
  const child = spawn(program, [word], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const exited = watchExit(child);
  child.on('message', onMessage);
  // The program may end on its own while these actions are still on the
  // way (a failing client ends it at once); a closed IPC pipe is not a fault.
  const send = (m) => { if (child.connected) child.send(m, () => {}); };
  if (word === 'no-vm') {
    return exited;
  }
  await waitFor(isNotification('userBitrateApplied'));
  send({ cmd: 'action', data: { type: 'WINDOWVISIBILITY', args: { visibility: 'hidden' } } });
  send({ cmd: 'action', data: { type: 7, args: {} } });
  send({ cmd: 'action', data: { type: 'windowVisibilityX', args: {} } });
  send({ cmd: 'action', data: { type: 'windowVisibility' } });
  if (word === 'quit') {
    await delay(200);
    child.kill('SIGTERM');
  }
  return exited;
}

async function runAppNoSocket() {
  const env = Object.assign({}, process.env, { NODE_CHANNEL_FD: '0' });
  const child = spawn(program, ['quit'], { stdio: ['ignore', 'inherit', 'inherit'], env });
  return watchExit(child);
}

const scenarios = { ipc: runIpc, raw: runRaw, 'app-no-socket': runAppNoSocket };
const run = scenarios[scenario] || (scenario.startsWith('app-') ? runApp : null);
(run ? run() : Promise.reject(new Error('no such scenario')))
  .then((result) => finish(Object.assign({ error: null }, result)))
  .catch((e) => finish({ exit: null, signal: null, error: String(e) }));
