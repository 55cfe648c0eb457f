# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""The controller's side of vorn.ssh.settings: with confirm_timeout, a change is kept only when
a new SSH login to the host works and confirms it.

The module starts the try detached on the host (a service of the host's service manager) and
returns while it waits. The confirmation then comes over a connection of its own: a fresh ssh
process built from the task's connection settings, with connection sharing off whatever the
user's arguments say, so that it proves that the daemon now accepts a new login. The task's own
connection may be a ControlMaster session opened before the restart, which keeps working
whatever the new settings do to new logins.

The same login then follows the try to its end, and reads the settings and the daemon's file
as they are after it. Every such login has keep-alives and the whole follow a deadline: the
confirm timeout and a margin for the host's own revert. A host that cannot be reached by then
is reported as reverted (unconfirmed): it puts its previous settings back by itself.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import hashlib
import inspect
import json
import os
import shlex
import subprocess
import time

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (
    FOLLOW_MARGIN_SECONDS, TRY_ENDED, serving, serving_text, settings_record, try_output)

MODULE = 'vorn.ssh.settings'
# What the module returns for the controller alone.
INTERNAL_TRY_KEYS = ('log', 'unit', 'seconds', 'vornsshctl', 'systemctl', 'python', 'sshd', 'config_sha256',
                     'port_before')
# How long a confirmed try may take to end, as the confirming login waits for it.
CONFIRMED_END_SECONDS = 15
# How long a confirmation is tried again while the try has not begun its wait yet.
NOT_YET_WAITING_SECONDS = 10
# A login that answers nothing for 15 seconds is given up, and the follow tries a new one.
KEEPALIVE_OPTIONS = ['-o', 'ServerAliveInterval=5', '-o', 'ServerAliveCountMax=3']
# What a login needs beyond the remote wait: its handshake and its answer.
LOGIN_SLACK_SECONDS = 5
# ssh's options that take an argument (OpenSSH 9 and 10): -O is found among the user's words
# only where ssh itself would read it as an option.
SSH_OPTIONS_WITH_ARGUMENT = frozenset('BDEFIJLOPQRSWbceilmopw')
CONFIRMED = 'Confirmed: the new settings stay.'

# The follow on the host: confirms the try when asked, waits (up to limit seconds) until the
# try's runner recorded its end (or, for a try without this collection's runner, until
# vornsshctl status no longer shows it pending), removes the try's output once it has it, and
# reports in one line of JSON: the confirmation's exit status and words, the try's output, the
# daemon's configuration file and vornsshctl's status as they are then and, once the try is
# over, whether the daemon serves (serving(), defined before this text).
FOLLOWER = r"""
import base64, json, os, subprocess, sys, time
ctl, systemctl, sshd, log, unit, limit, confirm = sys.argv[1:8]
env = dict(os.environ, LC_ALL="C")
report = {}


def status():
    p = subprocess.Popen([ctl, "--json", "status"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    try:
        document = json.loads(p.communicate()[0].decode("utf-8", "replace"))
    except ValueError:
        return None
    return document if isinstance(document, dict) else None


if confirm == "confirm":
    again = time.monotonic() + NOT_YET_WAITING
    while True:
        p = subprocess.Popen([ctl, "confirm"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env)
        out = p.communicate()[0].decode("utf-8", "replace")
        if p.returncode == 0 or "try again" not in out or time.monotonic() >= again:
            break
        time.sleep(0.5)
    report["confirm"] = {"rc": p.returncode, "output": out}
    if p.returncode == 0:
        limit = min(float(limit), CONFIRMED_END)
deadline = time.monotonic() + float(limit)


def read():
    try:
        with open(log, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


state = "waiting"
text = None
while True:
    if not log:
        # A status that cannot be read says nothing: asked again.
        document = status()
        if document is not None and (document.get("try") or {}).get("state") != "pending":
            state = "over"
            break
    else:
        text = read()
        if text is None:
            state = "gone"
            break
        if "\n" + ENDED in text:
            state = "ended"
            break
        if subprocess.call([systemctl, "is-active", "--quiet", unit]) != 0:
            text = read()
            state = "ended" if text is not None and "\n" + ENDED in text else "unrecorded"
            break
    if time.monotonic() >= deadline:
        break
    time.sleep(0.5 if log else 1)
report.update(state=state, log=text)
if log and state != "waiting" and text is not None:
    try:
        os.unlink(log)
    except OSError:
        pass
try:
    with open("/etc/ssh/sshd_config", "rb") as f:
        report["config"] = base64.b64encode(f.read()).decode()
except OSError:
    pass
report["status"] = status()
if state != "waiting":
    report["serving"] = serving(sshd, (report["status"] or {}).get("daemon"))
sys.stdout.write("\n" + REPORT + json.dumps(report) + "\n")
sys.stdout.flush()
"""
REPORT = 'vorn.ssh follow: '


class NewLoginError(Exception):
    pass


def control_command(words):
    """The first -O (a command to a shared connection, which makes no login) among ssh's
    options in words, or None."""
    expect_argument = False
    for word in words:
        if expect_argument:
            expect_argument = False
            continue
        if word == '--':
            return None
        if not word.startswith('-') or word == '-':
            continue
        for at, letter in enumerate(word[1:], 1):
            if letter == 'O':
                return word
            if letter in SSH_OPTIONS_WITH_ARGUMENT:
                expect_argument = at == len(word) - 1
                break
    return None


def new_login_command(connection, play_context, remote_command):
    """The ssh command line of a new login with the connection's own settings.

    The options that turn sharing off come first, and -S none last before "--": ssh keeps the
    first value it is given for an option, but -S (and -M) on the command line override what
    came before, so the last -S decides. A -O among the user's words is refused: it would send
    a command to a shared connection instead of logging in.
    """
    def option(name, default=None):
        try:
            value = connection.get_option(name)
        except KeyError:
            return default
        return default if value is None else value

    if option('password') or getattr(play_context, 'password', None):
        raise NewLoginError('the new login needs key authentication; this host is reached with a password')
    host = option('host') or play_context.remote_addr
    cmd = [option('ssh_executable', 'ssh'),
           '-o', 'ControlMaster=no', '-o', 'ControlPath=none', '-o', 'ControlPersist=no',
           '-o', 'BatchMode=yes'] + KEEPALIVE_OPTIONS
    user_words = []
    ssh_args = option('ssh_args')
    if ssh_args:
        user_words += shlex.split(to_text(ssh_args))
    cmd += user_words
    if option('host_key_checking') is False:
        cmd += ['-o', 'StrictHostKeyChecking=no']
    port = option('port')
    if port is not None:
        cmd += ['-o', 'Port=%s' % port]
    key = option('private_key_file')
    if key:
        cmd += ['-o', 'IdentityFile="%s"' % os.path.expanduser(to_text(key))]
    cmd += ['-o', 'KbdInteractiveAuthentication=no',
            '-o', 'PreferredAuthentications=gssapi-with-mic,gssapi-keyex,hostbased,publickey',
            '-o', 'PasswordAuthentication=no']
    user = option('remote_user')
    if user:
        cmd += ['-o', 'User="%s"' % to_text(user)]
    cmd += ['-o', 'ConnectTimeout=%s' % option('timeout', 10)]
    for name in ('ssh_common_args', 'ssh_extra_args'):
        value = option(name)
        if value:
            words = shlex.split(to_text(value))
            user_words += words
            cmd += words
    refused = control_command(user_words)
    if refused is not None:
        raise NewLoginError('the ssh arguments hold %s, a command to a shared connection that makes no new login; '
                            'the confirmation must come from a new login' % refused)
    # "--" ends ssh's options: the host is never read as one.
    return cmd + ['-S', 'none', '--', to_text(host), remote_command]


def last_lines(text, count=6):
    lines = [line for line in to_text(text).replace('\r\n', '\n').strip().split('\n') if line.strip()]
    return ' / '.join(lines[-count:])


def parse_report(out):
    """The follow's report among a login's output (a terminal's CRLF line ends too), or None."""
    for line in to_text(out).replace('\r\n', '\n').split('\n'):
        line = line.rstrip('\r')
        if line.startswith(REPORT):
            try:
                report = json.loads(line[len(REPORT):])
            except ValueError:
                return None
            return report if isinstance(report, dict) else None
    return None


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('ciphers', 'kex_algorithms', 'macs', 'policy', 'port', 'validate', 'confirm_timeout'))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        if self._task.check_mode:
            result.update(self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars))
            return result

        hostname = task_vars.get('inventory_hostname') or self._play_context.remote_addr
        if args.get('confirm_timeout') is not None:
            try:
                int(args['confirm_timeout'])
            except (TypeError, ValueError):
                return dict(result, failed=True, msg='confirm_timeout must be a number of seconds')
            # The login is checked before anything changes: a host that cannot be confirmed is not tried.
            problem = self._new_login_problem(hostname)
            if problem:
                return dict(result, failed=True, msg='confirm_timeout: %s' % problem)

        result.update(self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars))
        tried = result.get('try')
        if not isinstance(tried, dict) or tried.get('outcome') != 'waiting' or 'seconds' not in tried:
            return self._public(result)
        # The wait began about now (or, for a try found waiting, goes on for its seconds left);
        # the follow's deadline counts from here.
        seconds = int(tried['seconds'])
        deadline = time.monotonic() + seconds + FOLLOW_MARGIN_SECONDS
        if args.get('confirm_timeout') is None:
            # A try of the wanted lists found waiting is confirmed as one of the task's own.
            problem = self._new_login_problem(hostname)
            if problem:
                return self._public(dict(result, failed=True,
                                         msg='a try of the wanted lists waits on %s for its confirmation until %s, '
                                             'which needs a new login: %s; the host puts its previous settings back '
                                             'by itself then' % (hostname, tried.get('began'), problem)))
        return self._public(self._follow(result, tried, hostname, seconds, deadline))

    def _new_login_problem(self, hostname):
        """Why no new login can confirm a try on the host, or None."""
        transport = getattr(self._connection, 'transport', '')
        if transport not in ('ssh', 'ansible.builtin.ssh'):
            return 'the confirmation needs the ssh connection to prove a new login; %s is reached through %s' % (
                hostname, transport)
        try:
            new_login_command(self._connection, self._play_context, 'true')
        except (NewLoginError, AnsibleError) as e:
            return to_text(e)
        if self._become_password():
            return ('the confirmation runs become in a new login that has no one to give it a password; this task has '
                    'a become password. Use become without a password (sudo NOPASSWD) for vornsshctl, or log in as '
                    'root')
        return None

    def _follow(self, result, tried, hostname, seconds, deadline):
        report, problem = self._login(tried, deadline, True)
        confirmation = (report or {}).get('confirm') or {}
        confirmed = confirmation.get('rc') == 0
        if report is None:
            what = 'the new login to %s failed: %s' % (hostname, problem)
        else:
            what = ('the new login to %s worked but "vornsshctl confirm" failed there (exit status %s): %s'
                    % (hostname, confirmation.get('rc'), last_lines(confirmation.get('output', ''))))
        # The host reverts by itself at its deadline; new logins find out how it ended.
        while report is None or report.get('state') == 'waiting':
            if time.monotonic() >= deadline:
                break
            followed, dummy = self._login(tried, deadline, False)
            if followed is None:
                time.sleep(min(2.0, max(0.0, deadline - time.monotonic())))
                continue
            report = followed
        if report is None or report.get('state') == 'waiting':
            if confirmed:
                # A new login confirmed it; only its end went unseen.
                result['warnings'] = result.get('warnings', []) + [
                    'the try on %s was confirmed, but its end was not seen within %d seconds'
                    % (hostname, seconds + FOLLOW_MARGIN_SECONDS)]
                tried['outcome'] = 'confirmed'
                return result
            # Unseen: the host puts the lists back by itself, the port stays as set.
            tried.update(outcome='unconfirmed')
            result['after'] = dict(result['before'], port=result['after']['port'])
            result['changed'] = result['after']['port'] != tried['port_before']
            shown = result.get('diff')
            if isinstance(shown, list) and shown:
                shown[0]['after'] = shown[0]['before']
            return dict(result, failed=True,
                        msg='%s; reverted (unconfirmed): %s gave no answer within %d seconds (the confirm timeout '
                            'and %d more), and puts its previous settings back by itself when its time runs out'
                            % (what, hostname, seconds + FOLLOW_MARGIN_SECONDS, FOLLOW_MARGIN_SECONDS))
        outcome, output = self._outcome(report, tried, confirmed)
        result = self._ended(result, tried, report, outcome)
        msg = None
        if outcome == 'confirmed' and not confirmed:
            # Confirmed meanwhile from elsewhere: the change stays, and the task says so.
            result['warnings'] = result.get('warnings', []) + ['%s; the change was confirmed by another login' % what]
        elif outcome == 'unknown':
            msg = ('%s; how the try on %s ended is not known: its output is gone and %s is not as before'
                   % (what, hostname, '/etc/ssh/sshd_config'))
        elif outcome == 'left':
            msg = ('%s; %s could not put its previous settings back: a copy stays for "vornsshctl try-restore": %s'
                   % (what, hostname, last_lines(output, 3) or 'see "vornsshctl status"'))
        elif outcome == 'reverted':
            msg = ('%s; %s put its previous settings back by itself when its time ran out: %s'
                   % (what, hostname, last_lines(output, 3) or 'no output'))
        found = report.get('serving')
        if isinstance(found, dict):
            result['daemon'] = found
            if not found.get('serves'):
                msg = serving_text(found) + ('; ' + msg if msg else '')
        if msg:
            return dict(result, failed=True, msg=msg)
        return result

    @staticmethod
    def _outcome(report, tried, confirmed):
        """How the try ended, from the follow's last report: (outcome, its output)."""
        found = ((report.get('status') or {}).get('try')) or {}
        if found.get('state') == 'left':
            return 'left', try_output(report.get('log'))[0] or found.get('reason') or ''
        if not tried.get('log'):
            # Not this collection's runner: the host's record of its last try tells.
            last = found.get('last') or {}
            if last.get('began') != tried.get('began'):
                return ('confirmed' if confirmed else 'unknown'), ''
            ended = last.get('outcome')
            told = '%s (%s, by %s): %s' % (ended, last.get('how'), last.get('by'), last.get('result'))
            return {'confirmed': 'confirmed', 'put back': 'reverted'}.get(ended, 'unknown'), told
        output, status = try_output(report.get('log'))
        if report.get('state') != 'ended' and ActionModule._config_changed(report, tried) is not False:
            # Neither the try's end nor the file as it was: nothing tells how it ended.
            return ('confirmed' if confirmed else 'unknown'), output
        if status == 0 or CONFIRMED in output:
            return 'confirmed', output
        return 'reverted', output

    def _ended(self, result, tried, report, outcome):
        """The result from the follow's report: the try's output, the settings and the file as
        they are now, changed from the file's bytes."""
        tried['outcome'] = outcome
        output = try_output(report.get('log'))[0]
        if output:
            tried['output'] = output
        status = report.get('status')
        if isinstance(status, dict) and isinstance(status.get('settings'), dict):
            result['after'] = settings_record(dict(status['settings'], port=status.get('port')))
        changed = self._config_changed(report, tried)
        if changed is not None:
            result['changed'] = changed or result['after']['port'] != tried['port_before']
            shown = result.get('diff')
            if isinstance(shown, list) and shown:
                shown[0]['after'] = to_text(base64.b64decode(report['config']), errors='surrogate_or_replace')
        return result

    @staticmethod
    def _config_changed(report, tried):
        """Whether the daemon's file in the report differs from before the task (None: not read)."""
        if report.get('config') is None:
            return None
        return hashlib.sha256(base64.b64decode(report['config'])).hexdigest() != tried['config_sha256']

    def _login(self, tried, deadline, confirm):
        """One new login that runs the follow; (its report, None) or (None, what went wrong)."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None, 'no time left'
        limit = max(1, int(left) - LOGIN_SLACK_SECONDS)
        script = ('ENDED = %r\nREPORT = %r\nCONFIRMED_END = %d\nNOT_YET_WAITING = %d\n'
                  % (TRY_ENDED, REPORT, CONFIRMED_END_SECONDS, NOT_YET_WAITING_SECONDS)
                  + inspect.getsource(serving) + FOLLOWER)
        remote = self._remote_command(tried['python'], '-c', script, tried['vornsshctl'], tried['systemctl'],
                                      tried['sshd'], tried['log'], tried['unit'], str(limit),
                                      'confirm' if confirm else 'follow')
        try:
            login = new_login_command(self._connection, self._play_context, remote)
            process = subprocess.Popen(login, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        except (NewLoginError, AnsibleError, OSError) as e:
            return None, to_text(e)
        try:
            out, err = process.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            return None, 'no answer before the deadline'
        report = parse_report(out)
        if report is None:
            return None, last_lines(err) or 'ssh exited with status %d' % process.returncode
        return report, None

    def _remote_command(self, *words):
        command = ' '.join(shlex.quote(w) for w in words)
        become = getattr(self._connection, 'become', None)
        if self._play_context.become and become is not None:
            command = become.build_become_command(command, self._connection._shell)
        return command

    def _become_password(self):
        if not self._play_context.become:
            return None
        password = getattr(self._play_context, 'become_pass', None)
        become = getattr(self._connection, 'become', None)
        if not password and become is not None:
            try:
                password = become.get_option('become_pass', playcontext=self._play_context)
            except (AnsibleError, KeyError, TypeError):
                password = None
        return password

    @staticmethod
    def _public(result):
        tried = result.get('try')
        if isinstance(tried, dict):
            for key in INTERNAL_TRY_KEYS:
                tried.pop(key, None)
        return result
