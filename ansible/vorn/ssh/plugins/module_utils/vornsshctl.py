# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""Runs vornsshctl for the modules of this collection.

The modules never touch the files themselves: every read and every change goes through the
command line, so that the library's own rules, locks and checks apply to Ansible as they do
to the administrator.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

from ansible.module_utils.common.text.converters import to_bytes, to_text

# The three lists of the daemon's settings: the name the modules use, the name in vornsshctl's
# JSON, the option of "vornsshctl conf set" and the daemon's keyword.
SETTING_LISTS = (
    ('ciphers', 'ciphers', '--ciphers', 'Ciphers'),
    ('kex_algorithms', 'kexAlgorithms', '--kex', 'KexAlgorithms'),
    ('macs', 'macs', '--macs', 'MACs'),
)

# The version of vornsshctl's JSON documents that this collection reads.
JSON_VERSION = 1

# The lines a try prints, which the roll-out waits for and tells apart.
TRY_WAITING = 'run "vornsshctl confirm" within'
# A try that ends before its wait: the daemon did not come up with the new settings (and they
# went back), as opposed to a refusal before anything restarted.
TRY_NOT_RESTARTED = 'did not restart with the new settings'

# Where a detached try's output is kept until the controller has read how it ended; root's, 0700.
STATE_FOLDER = '/run/vornsshctl-ansible'
# The lines the try's runner adds to that output, never the try's own: the last one says how
# the try ended.
RUNNER_LINE = 'vorn.ssh runner: '
TRY_ENDED = RUNNER_LINE + 'exit status '
# How long the controller follows a try beyond its confirm timeout: the host's own revert
# (the file back, the daemon started again) and one more login to read how it ended. The runner
# keeps the try's output this long after the try ended, then removes it whoever read it.
FOLLOW_MARGIN_SECONDS = 30
# OpenSSH's daemon, where vornsshctl runs it too.
SSHD = '/usr/sbin/sshd'


class VornSshCtl(object):
    """The host's vornsshctl, each failure turned into the module's failure with its words."""

    def __init__(self, module):
        self.module = module
        self.path = module.get_bin_path('vornsshctl', required=True)

    def command(self, args, json_output=False):
        """The argument vector of one call; the reading commands take --json before the verb."""
        return [self.path] + (['--json'] if json_output else []) + list(args)

    def run(self, args, json_output=False, allowed=(0,)):
        """Runs one command; returns (rc, parsed JSON or stdout text, stderr).

        An exit status outside allowed fails the module with the command's own words.
        """
        cmd = self.command(args, json_output)
        # No shell: the words go to the program as they are.
        rc, out, err = self.module.run_command(cmd, check_rc=False, environ_update={'LC_ALL': 'C'})
        if rc not in allowed:
            self.fail(cmd, rc, out, err)
        if json_output and rc == 0:
            try:
                document = json.loads(out)
            except ValueError as e:
                self.module.fail_json(msg='%s printed no JSON: %s' % (' '.join(cmd), e),
                                      cmd=cmd, rc=rc, stdout=out, stderr=err)
            if not isinstance(document, dict) or document.get('version') != JSON_VERSION:
                self.module.fail_json(msg='%s printed JSON of another version than %d, which this collection reads'
                                          % (' '.join(cmd), JSON_VERSION), cmd=cmd, rc=rc, stdout=out, stderr=err)
            return rc, document, err
        return rc, out, err

    def read(self, args):
        """A reading command with --json; its object."""
        return self.run(args, json_output=True)[1]

    def read_quietly(self, args):
        """A reading command with --json that never fails the module: (its object, None), or
        (None, what went wrong)."""
        cmd = self.command(args, True)
        rc, out, err = self.module.run_command(cmd, check_rc=False, environ_update={'LC_ALL': 'C'})
        if rc != 0:
            return None, failure_message(cmd, rc, out, err)
        try:
            document = json.loads(out)
        except ValueError as e:
            return None, '%s printed no JSON: %s' % (' '.join(cmd), e)
        if not isinstance(document, dict) or document.get('version') != JSON_VERSION:
            return None, '%s printed JSON of another version than %d' % (' '.join(cmd), JSON_VERSION)
        return document, None

    def fail(self, cmd, rc, out, err, **extra):
        self.module.fail_json(msg=failure_message(cmd, rc, out, err), cmd=cmd, rc=rc,
                              stdout=out, stderr=err, **extra)


def failure_message(cmd, rc, out, err):
    """What a failed call said, for the task's msg: its standard error, else its output."""
    words = (err or '').strip() or (out or '').strip()
    kind = 'usage error' if rc == 2 else 'exit status %d' % rc
    head = '%s failed (%s)' % (' '.join(cmd), kind)
    return '%s: %s' % (head, words) if words else head


def as_list_text(value):
    """A list option (a list of names, or one comma-separated string) as the daemon writes it.

    None stays None (the list is left as it is). Blanks around names are dropped; an empty
    name is an error, returned as a string in the second place.
    """
    if value is None:
        return None, None
    if isinstance(value, (list, tuple)):
        parts = []
        for item in value:
            parts.extend(str(item).split(','))
    else:
        parts = str(value).split(',')
    names = [p.strip() for p in parts]
    if not names or any(not n for n in names):
        return None, 'holds an empty name'
    return ','.join(names), None


def list_text(value):
    """A list of vornsshctl's JSON (an array of names) as the daemon writes it: the names joined by commas."""
    if isinstance(value, (list, tuple)):
        return ','.join(str(name) for name in value)
    return value or ''


def settings_record(conf):
    """The four settings of a conf object, under the modules' own names, each list as the daemon writes it."""
    record = {'port': conf.get('port')}
    for name, json_name, dummy, dummy2 in SETTING_LISTS:
        record[name] = list_text(conf.get(json_name))
    return record


def wanted_settings(before, port, lists):
    """The settings after the change: before, with the given port and lists on top.

    lists maps the modules' names to the list text, None for a list left as it is.
    """
    after = dict(before)
    if port is not None:
        after['port'] = port
    for name, value in lists.items():
        if value is not None:
            after[name] = value
    return after


def changed_lists(before, after):
    """The names of the lists that differ."""
    return [name for name, dummy, dummy2, dummy3 in SETTING_LISTS
            if (before.get(name) or '') != (after.get(name) or '')]


def tried_lists(found):
    """The lists a try of vornsshctl's status tries, under the modules' names, each as the daemon's line."""
    lists = found.get('lists') or {}
    return dict((name, list_text(lists[json_name])) for name, json_name, dummy, dummy2 in SETTING_LISTS
                if json_name in lists)


def lists_text(lists):
    """The lists as a try's lines name them: "Ciphers a,b, MACs c"."""
    return ', '.join('%s %s' % (keyword, lists[name]) for name, dummy, dummy2, keyword in SETTING_LISTS
                     if name in lists) or 'no list'


def try_is_wanted(tried, wanted, current):
    """Whether a try that waits is the change the task wants: every list it tries is wanted with
    exactly that value, and every other wanted list is already as the host holds it.

    tried maps the tried lists' names to their lines; wanted maps every list's name to the wanted
    line, None for a list the task leaves as it is; current is the settings as the host holds them.
    """
    for name, dummy, dummy2, dummy3 in SETTING_LISTS:
        want = wanted.get(name)
        if name in tried:
            if want is None or want != tried[name]:
                return False
        elif want is not None and want != (current.get(name) or ''):
            return False
    return True


def serving(sshd, daemon, probe_seconds=10):
    """Whether the SSH daemon serves new logins: its unit (vornsshctl status's "daemon") active, or a
    socket that starts it listening, and an SSH greeting from one of the addresses that "sshd -T"
    names (a wildcard as its family's loopback address), within probe_seconds. Runs on the host;
    self-contained, since the controller's follow of a try runs its source there too."""
    import socket
    import subprocess
    import time

    daemon = daemon or {}
    found = dict(unit=daemon.get('unit') or 'sshd.service', state=daemon.get('state') or 'unknown',
                 main_pid=daemon.get('mainPid') or None, serves=False, address=None, problem=None)
    sockets = [s.get('unit') for s in daemon.get('sockets') or [] if s.get('state') == 'active']
    if found['state'] != 'active' and not sockets:
        found['problem'] = 'it does not run'
        return found
    try:
        process = subprocess.Popen([sshd, '-T'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        out = process.communicate(timeout=60)[0].decode('utf-8', 'replace')
    except (OSError, subprocess.TimeoutExpired) as e:
        found['problem'] = 'its addresses are not known: %s -T: %s' % (sshd, e)
        return found
    lines = [line for line in out.splitlines() if line.strip()]
    if process.returncode != 0:
        found['problem'] = 'sshd -T refuses its configuration%s' % (': ' + lines[-1] if lines else '')
        return found
    addresses = []
    for line in lines:
        if not line.startswith('listenaddress '):
            continue
        host, dummy, port = line[len('listenaddress '):].strip().rpartition(':')
        if host.startswith('[') and host.endswith(']'):
            host = host[1:-1]
        addresses.append(({'0.0.0.0': '127.0.0.1', '::': '::1'}.get(host, host), port))
    if not addresses:
        found['problem'] = 'sshd -T names no address it listens at'
        return found
    why = 'no answer'
    deadline = time.monotonic() + probe_seconds
    while True:
        for host, port in addresses:
            try:
                connection = socket.create_connection((host, int(port)), timeout=2)
                try:
                    greeting = b''
                    while len(greeting) < 4:
                        chunk = connection.recv(256)
                        if not chunk:
                            break
                        greeting += chunk
                finally:
                    connection.close()
            except (OSError, ValueError) as e:
                why = getattr(e, 'strerror', None) or str(e)
                continue
            if greeting.startswith(b'SSH-'):
                found.update(serves=True, address='%s port %s' % (host, port))
                return found
            why = 'no SSH greeting'
        if time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    found['problem'] = 'nothing answers at %s port %s within %d seconds (%s)' % (
        addresses[0][0], addresses[0][1], probe_seconds, why)
    return found


def serving_text(found):
    """The daemon as serving() found it, in words: "ssh.service is failed and does not serve new
    logins: it does not run"."""
    head = '%s is %s%s' % (found.get('unit'), found.get('state'),
                           ' (main process %s)' % found['main_pid'] if found.get('main_pid') else '')
    if found.get('serves'):
        return '%s and answers at %s' % (head, found.get('address'))
    return '%s and does not serve new logins: %s' % (head, found.get('problem'))


def conf_set_args(after, names, port=None, validate=True, policy=None):
    """The words of "vornsshctl conf set" for the given lists (or policy) and port."""
    args = ['conf', 'set']
    if port is not None:
        args += ['--port', str(port)]
    if policy is not None:
        if names:
            args += ['--policy', policy]
    else:
        for name, dummy, option, dummy2 in SETTING_LISTS:
            if name in names:
                args += [option, after[name]]
    if not validate:
        args.append('--no-check')
    return args


_LINE = re.compile(b'[^\\n]*\\n|[^\\n]+$')
_BLANKS = re.compile(b'[ \\t]+')
_BLANKS_TEXT = re.compile('[ \\t]+')


def rewritten_config(config, after, names):
    """The daemon's configuration (bytes) as the library rewrites it to set the named lists.

    The library's documented rewrite: the lists set go on top, one line each in the order
    Ciphers, KexAlgorithms, MACs; then every old line byte for byte but those that split at
    blanks and tabs into exactly two words (a line end belongs to the word before it) whose
    first word is one of those keywords spelt exactly so. Used to show a change in check mode.
    """
    keywords = [keyword.encode('ascii') for name, dummy, dummy2, keyword in SETTING_LISTS if name in names]
    if not keywords:
        return config
    top = b''.join(b'%s %s\n' % (keyword.encode('ascii'), to_bytes(after[name]))
                   for name, dummy, dummy2, keyword in SETTING_LISTS if name in names)
    kept = []
    for line in _LINE.findall(config):
        words = [word for word in _BLANKS.split(line) if word]
        if not (len(words) == 2 and words[0] in keywords):
            kept.append(line)
    return top + b''.join(kept)


def config_lists(config):
    """The three lists of a daemon's configuration (bytes) as the library's reader takes them:
    each line trimmed, a line beginning with "#" skipped and anything from the first "#" on cut,
    only a line of exactly two words (blanks and tabs between them) counting, keywords in any
    letter case, the first line of a keyword winning, a two-word Match line ending the reading, a
    value cut to 1023 characters. Used for the settings that a try found waiting would go back to.
    """
    keywords = dict((keyword.lower(), name) for name, dummy, dummy2, keyword in SETTING_LISTS)
    lists = dict((name, '') for name in keywords.values())
    seen = set()
    for line in to_text(config or b'', errors='surrogate_or_replace').split('\n'):
        line = line.strip(' \t\r\n\v\f')
        if not line or line.startswith('#'):
            continue
        words = [word for word in _BLANKS_TEXT.split(line.split('#', 1)[0]) if word]
        if len(words) != 2:
            continue
        keyword = words[0].lower()
        if keyword == 'match':
            break
        if keyword in keywords and keyword not in seen:
            seen.add(keyword)
            lists[keywords[keyword]] = words[1][:1023]
    return lists


_SNAKE = re.compile(r'([a-z0-9])([A-Z])')


def snake_case(value):
    """value with every key of its objects in snake_case (kexAlgorithms: kex_algorithms)."""
    if isinstance(value, dict):
        return dict((_SNAKE.sub(r'\1_\2', key).lower() if isinstance(key, str) else key, snake_case(item))
                    for key, item in value.items())
    if isinstance(value, list):
        return [snake_case(item) for item in value]
    return value


def try_output(text):
    """The try's own output in text (the runner's lines left out, CRLF line ends as LF), and the
    try's exit status where the runner recorded it (None while it runs or when it ended unrecorded)."""
    status = None
    lines = []
    for line in to_text(text or '').replace('\r\n', '\n').split('\n'):
        if line.startswith(TRY_ENDED) and line[len(TRY_ENDED):].strip().isdigit():
            status = int(line[len(TRY_ENDED):])
        elif not line.startswith(RUNNER_LINE):
            lines.append(line)
    return '\n'.join(lines).strip('\n') + '\n' if any(lines) else '', status


def registry_text(key, values):
    """A client's lines as the registry file holds them, for the diff."""
    return ''.join('%s="%s"\n' % (key, v) for v in values)
