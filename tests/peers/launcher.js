#!/usr/bin/node
// The stand-in launcher: starts the viewer as the desktop launcher does, with
// Node's IPC channel on the link descriptor (NODE_CHANNEL_FD), and shows what
// happens on the link.
//
// Usage: launcher.js [options] -- PROGRAM [ARGS...]
//   --quit-after S        quit S seconds after the start
//   --quit-on-state NAME  quit once the renderer state NAME is reported
// Quitting sends "quit" on the link, which the viewer leaves to its launcher,
// then ends the program as the launcher does: SIGTERM, which the viewer turns
// into its own orderly quit.
//   --hide-after S        ask for windowVisibility "hidden" S seconds after the start
//   --kill-after S        SIGTERM, then SIGKILL 5 s later, when the program is
//                         still running S seconds after the start (default 600)
//
// Standard output, one line each:
//   STARTED {"pid": n}    the program is running
//   MSG <json>            every message the program sent (notifications,
//                         heartbeats, channel status), as received
//   SENT <json>           every command sent to the program
//   EXIT <json>           at the end: {"exit": code|null, "signal": name|null,
//                         "finish": the program's last "finish" status or null,
//                         "reason": its quit reason or null}
// Commands on standard input: "quit", "visibility hidden|visible",
// "action <json>" (the data of an action command). SIGINT and SIGTERM send
// "quit" first. The launcher ends with the program's exit status (1 for a
// signal).
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');

function usage(text) {
  process.stderr.write('launcher.js: ' + text + '\n');
  process.exit(2);
}

const options = { quitAfter: null, quitOnState: null, hideAfter: null, killAfter: 600 };
const argv = process.argv.slice(2);
let i = 0;
for (; i < argv.length && argv[i] !== '--'; i += 1) {
  const name = argv[i];
  const value = argv[i + 1];
  if (value === undefined) usage('missing value of ' + name);
  i += 1;
  if (name === '--quit-after') options.quitAfter = Number(value);
  else if (name === '--quit-on-state') options.quitOnState = value;
  else if (name === '--hide-after') options.hideAfter = Number(value);
  else if (name === '--kill-after') options.killAfter = Number(value);
  else usage('unknown option ' + name);
}
const command = argv.slice(i + 1);
if (command.length === 0) usage('no program given (after --)');
for (const key of ['quitAfter', 'hideAfter', 'killAfter']) {
  if (options[key] !== null && !(options[key] >= 0)) usage('not a number of seconds: ' + key);
}

function line(tag, value) {
  process.stdout.write(tag + ' ' + JSON.stringify(value) + '\n');
}

const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
if (child.pid !== undefined) line('STARTED', { pid: child.pid });
let finish = null;
let ended = false;

function send(message) {
  // The program may already have closed its end; a late command is dropped.
  if (!child.connected) return;
  line('SENT', message);
  child.send(message, () => {});
}

const quit = () => {
  send({ cmd: 'quit' });
  if (!ended) child.kill('SIGTERM');
};
const visibility = (value) => send({ cmd: 'action', data: { type: 'windowVisibility', args: { visibility: value } } });

child.on('message', (message) => {
  line('MSG', message);
  if (message && message.channel === 'comchan' && message.status === 'finish') finish = message;
  const data = message && message.channel === 'notification' ? message.data : null;
  if (options.quitOnState && data && data.type === 'rendererStateChanged' && data.args &&
      data.args.state === options.quitOnState) {
    quit();
  }
});

child.on('error', (error) => {
  line('EXIT', { exit: null, signal: null, finish: null, reason: null, error: String(error) });
  process.exit(1);
});

child.on('exit', (code, signal) => {
  ended = true;
  line('EXIT', { exit: code, signal, finish, reason: finish ? finish.reason : null });
  process.exit(code === null ? 1 : code);
});

const timers = [];
if (options.quitAfter !== null) timers.push(setTimeout(quit, options.quitAfter * 1000));
if (options.hideAfter !== null) timers.push(setTimeout(() => visibility('hidden'), options.hideAfter * 1000));
timers.push(setTimeout(() => {
  if (ended) return;
  process.stderr.write('launcher.js: the program is still running, ending it\n');
  child.kill('SIGTERM');
  setTimeout(() => { if (!ended) child.kill('SIGKILL'); }, 5000).unref();
}, options.killAfter * 1000));
timers.forEach((t) => t.unref());

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    quit();
    setTimeout(() => { if (!ended) child.kill('SIGTERM'); }, 5000).unref();
  });
}

readline.createInterface({ input: process.stdin }).on('line', (text) => {
  const words = text.trim().split(/\s+/);
  if (words[0] === 'quit') quit();
  else if (words[0] === 'visibility' && (words[1] === 'hidden' || words[1] === 'visible')) visibility(words[1]);
  else if (words[0] === 'action') {
    try {
      send({ cmd: 'action', data: JSON.parse(text.trim().slice('action'.length)) });
    } catch (e) {
      process.stderr.write('launcher.js: action needs JSON: ' + e.message + '\n');
    }
  } else if (words[0] !== '') process.stderr.write('launcher.js: unknown command ' + words[0] + '\n');
});
