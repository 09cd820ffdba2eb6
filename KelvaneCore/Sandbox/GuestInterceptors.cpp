// The git and gh interceptors installed into sandbox guests, and the marker of a seeded guest.

#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"

namespace kelvane {

namespace {

// One script for both tools: run the real program with our streams, then report a command
// that can change state. The host classifies; this only filters out the read-only ones.
QString interceptorSource(const char *realVariable, const char *realDefault, const char *urlVariable,
                          const char *tokenVariable, const char *defaultPath, const char *reportable, bool git)
{
    // The real program gets its arguments as an array, with no shell in between, and its exit code
    // is passed on whether or not the report succeeds: 127 if it could not be started, 1 if a
    // signal ended it. The subcommand is the first argument without a leading dash; for git, -C
    // and -c also skip their value, so `git -C /w commit` yields commit. The seven values are
    // filled in by a single arg() call, so a percent sign inside one is not expanded again.
    return QStringLiteral(R"JS(#!/usr/bin/env node
'use strict';
const { spawnSync } = require('child_process');
const http = require('http');
const args = process.argv.slice(2);
const real = process.env.%1 || '%2';
const run = spawnSync(real, args, { stdio: 'inherit' });
let code;
if (run.error) code = 127;
else if (run.status === null) code = 1;
else code = run.status;
let sub = null;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  if (%7 && (a === '-C' || a === '-c')) { i++; continue; }
  if (a.startsWith('-')) continue;
  sub = a;
  break;
}
const reportable = new Set([%6]);
const token = process.env.%4 || '';
let url = null;
try { url = new URL(process.env.%3 || ''); } catch (e) { url = null; }
if (!token || !url || sub === null || !reportable.has(sub)) process.exit(code);
const session = process.env.KELVANE_SESSION_ID;
const body = JSON.stringify({ argv: args, cwd: process.cwd(), exitCode: code, subcommand: sub,
                              sessionId: session ? session : null });
const req = http.request({
  host: url.hostname, port: url.port || 80, method: 'POST', path: url.pathname && url.pathname !== '/' ? url.pathname : '%5',
  headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token,
             'Content-Length': Buffer.byteLength(body) },
}, (res) => { res.resume(); res.on('end', () => process.exit(code)); res.on('error', () => process.exit(code)); });
req.setTimeout(1500, () => { req.destroy(); process.exit(code); });
req.on('error', () => process.exit(code));
req.end(body);
)JS")
        .arg(QLatin1String(realVariable), QLatin1String(realDefault), QLatin1String(urlVariable),
             QLatin1String(tokenVariable), QLatin1String(defaultPath), QLatin1String(reportable),
             git ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace

QString ContainerEngine::gitInterceptorSource()
{
    // The default program must not be /usr/local/bin/git, where GuestSeed::write() puts this
    // script, or it would start itself. The names are pasted into a JavaScript array, so each
    // needs its own quotes and comma. The path /git-event serves only when the hook URL has none
    // of its own.
    return interceptorSource("KELVANE_REAL_GIT", "/usr/bin/git", "KELVANE_GIT_HOOK_URL", "KELVANE_GIT_HOOK_TOKEN",
                             "/git-event",
                             "'merge','commit','rebase','cherry-pick','revert','reset','push','pull','fetch','clone',"
                             "'switch','checkout','branch','tag','stash','init','am','restore','mv','rm','apply',"
                             "'format-patch'",
                             true);
}

QString ContainerEngine::ghInterceptorSource()
{
    // Only the first word is matched, so `gh pr list` is reported as pr although it changes
    // nothing; the host sorts that out. With false, the word after -C or -c is not skipped.
    return interceptorSource("KELVANE_REAL_GH", "/usr/bin/gh", "KELVANE_GH_HOOK_URL", "KELVANE_GH_HOOK_TOKEN",
                             "/gh-event",
                             "'pr','issue','release','repo','gist','workflow','run','secret','variable','label',"
                             "'cache','ssh-key','gpg-key','api'",
                             false);
}

QString ContainerEngine::seedMarker(const QString &name) const
{
    // Only builds the path, without checking or creating it: for a guest named a, it is a/seeded
    // below the instances folder.
    return instancesFolder() + QLatin1Char('/') + name + QLatin1String("/seeded");
}

} // namespace kelvane
