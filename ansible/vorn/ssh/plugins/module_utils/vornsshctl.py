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


def settings_text(conf):
    """The settings as the daemon's configuration lines, for the diff."""
    lines = ['Port %s' % conf.get('port')]
    for dummy, json_name, dummy2, keyword in SETTING_LISTS:
        value = list_text(conf.get(json_name))
        lines.append('%s %s' % (keyword, value) if value else "# %s not set: the daemon's default" % keyword)
    return '\n'.join(lines) + '\n'


def settings_record(conf):
    """The four settings of a conf object, nothing else, each list as the daemon writes it."""
    record = {'port': conf.get('port')}
    for dummy, json_name, dummy2, dummy3 in SETTING_LISTS:
        record[json_name] = list_text(conf.get(json_name))
    return record


def wanted_settings(before, port, lists):
    """The settings after the change: before, with the given port and lists on top.

    lists maps the JSON names to the list text, None for a list left as it is.
    """
    after = settings_record(before)
    if port is not None:
        after['port'] = port
    for json_name, value in lists.items():
        if value is not None:
            after[json_name] = value
    return after


def changed_lists(before, after):
    """The JSON names of the lists that differ."""
    return [json_name for dummy, json_name, dummy2, dummy3 in SETTING_LISTS
            if (before.get(json_name) or '') != (after.get(json_name) or '')]


def conf_set_args(after, names, port=None, validate=True, policy=None):
    """The words of "vornsshctl conf set" for the given lists (or policy) and port."""
    args = ['conf', 'set']
    if port is not None:
        args += ['--port', str(port)]
    if policy is not None:
        if names:
            args += ['--policy', policy]
    else:
        for dummy, json_name, option, dummy2 in SETTING_LISTS:
            if json_name in names:
                args += [option, after[json_name]]
    if not validate:
        args.append('--no-check')
    return args


def registry_text(key, values):
    """A client's lines as the registry file holds them, for the diff."""
    return ''.join('%s="%s"\n' % (key, v) for v in values)
