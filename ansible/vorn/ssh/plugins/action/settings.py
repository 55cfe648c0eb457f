# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""The controller's side of vorn.ssh.settings: with confirm_timeout, a change is kept only when
a new SSH login to the host works and confirms it.

The module starts the try detached on the host and returns while it waits. The confirmation
then comes over a connection of its own: a fresh ssh process built from the task's connection
settings, with connection sharing off, so that it proves that the daemon now accepts a new
login. The task's own connection may be a ControlMaster session opened before the restart,
which keeps working whatever the new settings do to new logins.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import shlex
import subprocess

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase

MODULE = 'vorn.ssh.settings'
# What the module returns for the controller alone.
INTERNAL_TRY_KEYS = ('log', 'status_file', 'seconds', 'vornsshctl', 'command')
# Beyond the try's own time: how long the host may take to put the settings back and restart.
REVERT_GRACE_SECONDS = 90
# How long a confirmed try may take to end.
CONFIRMED_END_SECONDS = 30


class NewLoginError(Exception):
    pass


def new_login_command(connection, play_context, remote_command):
    """The ssh command line of a new login with the connection's own settings.

    The options that turn sharing off come first: ssh keeps the first value it is given for an
    option, so nothing in ssh_args or the extra arguments can bring the shared socket back.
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
           '-o', 'BatchMode=yes']
    ssh_args = option('ssh_args')
    if ssh_args:
        cmd += shlex.split(to_text(ssh_args))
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
            cmd += shlex.split(to_text(value))
    # "--" ends ssh's options: the host is never read as one.
    return cmd + ['--', to_text(host), remote_command]


def last_lines(text, count=6):
    lines = [line for line in to_text(text).strip().splitlines() if line.strip()]
    return ' / '.join(lines[-count:])


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(('ciphers', 'kex_algorithms', 'macs', 'policy', 'port', 'validate', 'confirm_timeout'))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        args = dict(self._task.args)
        seconds = args.get('confirm_timeout')
        if seconds is None or self._task.check_mode:
            result.update(self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars))
            return result

        hostname = task_vars.get('inventory_hostname') or self._play_context.remote_addr
        try:
            seconds = int(seconds)
        except (TypeError, ValueError):
            return dict(result, failed=True, msg='confirm_timeout must be a number of seconds')
        transport = getattr(self._connection, 'transport', '')
        if transport not in ('ssh', 'ansible.builtin.ssh'):
            return dict(result, failed=True,
                        msg='confirm_timeout needs the ssh connection to prove a new login; %s is reached through %s'
                            % (hostname, transport))
        # The login is checked before anything changes: a host that cannot be confirmed is not tried.
        try:
            new_login_command(self._connection, self._play_context, 'true')
        except (NewLoginError, AnsibleError) as e:
            return dict(result, failed=True, msg='confirm_timeout: %s' % to_text(e))

        module_result = self._execute_module(module_name=MODULE, module_args=args, task_vars=task_vars)
        result.update(module_result)
        tried = result.get('try')
        if not isinstance(tried, dict) or tried.get('outcome') != 'waiting':
            return self._public(result)

        confirm = self._remote_command(tried['vornsshctl'], 'confirm')
        try:
            login = new_login_command(self._connection, self._play_context, confirm)
            rc, out, err = self._run_login(login, seconds)
        except (NewLoginError, AnsibleError, OSError) as e:
            rc, out, err = 255, '', to_text(e)

        if rc == 0:
            output = self._follow_try(tried, CONFIRMED_END_SECONDS)
            tried.update(outcome='confirmed', output=output or tried.get('output'))
            return self._public(result)

        if rc == 255:
            what = 'the new login to %s failed: %s' % (hostname, last_lines(err) or 'ssh exited with status 255')
        else:
            what = ('the new login to %s worked but "vornsshctl confirm" failed there (exit status %d): %s'
                    % (hostname, rc, last_lines(err or out)))
        # The host reverts by itself; the task's own connection, opened before the change, still
        # reaches it to tell what happened.
        output = self._follow_try(tried, seconds + REVERT_GRACE_SECONDS)
        if output is None:
            msg = ('%s; %s puts its previous settings back by itself within %d seconds (how it ended could not be '
                   'read over the task\'s connection)' % (what, hostname, seconds))
            tried.update(outcome='reverted')
        elif 'Confirmed: the new settings stay.' in output:
            # Confirmed meanwhile from elsewhere: the change stays, and the task says so.
            tried.update(outcome='confirmed', output=output)
            result['warnings'] = result.get('warnings', []) + ['%s; the change was confirmed by another login' % what]
            return self._public(result)
        else:
            msg = '%s; %s put its previous settings back by itself after %d seconds: %s' % (
                what, hostname, seconds, last_lines(output, 3))
            tried.update(outcome='reverted', output=output)
        result['after'] = result.get('before')
        return self._public(dict(result, failed=True, msg=msg))

    def _remote_command(self, *words):
        command = ' '.join(shlex.quote(w) for w in words)
        become = getattr(self._connection, 'become', None)
        if self._play_context.become and become is not None:
            command = become.build_become_command(command, self._connection._shell)
        return command

    def _run_login(self, login, seconds):
        # Within the try's own time: later, the host has put its settings back anyway.
        process = subprocess.Popen(login, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = process.communicate(timeout=seconds + 10)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            return 255, to_text(out), 'no answer within %d seconds' % (seconds + 10)
        return process.returncode, to_text(out), to_text(err)

    def _follow_try(self, tried, limit):
        """Waits over the task's connection until the try ended; its output, or None."""
        log, status = shlex.quote(tried['log']), shlex.quote(tried['status_file'])
        script = ('i=0; while [ ! -e %(s)s ] && [ "$i" -lt %(n)d ]; do sleep 1; i=$((i+1)); done; '
                  'printf "rc=%%s\\n" "$(cat %(s)s 2>/dev/null)"; cat %(l)s; '
                  # a try still running keeps its files for the administrator
                  '[ ! -e %(s)s ] || rm -f %(s)s %(l)s'
                  % dict(s=status, l=log, n=limit))
        try:
            res = self._low_level_execute_command(script)
        except AnsibleError:
            return None
        if res.get('rc') != 0:
            return None
        text = to_text(res.get('stdout', ''))
        head, dummy, rest = text.partition('\n')
        if head == 'rc=':
            return None
        return rest

    @staticmethod
    def _public(result):
        tried = result.get('try')
        if isinstance(tried, dict):
            for key in INTERNAL_TRY_KEYS:
                tried.pop(key, None)
        return result
