# -*- coding: utf-8 -*-
# SPDX-License-Identifier: MIT
"""The collection's pure helpers: what the modules compare and which words reach vornsshctl,
and the command line of the new login that must never share the task's connection."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import unittest

# The collection is imported as Ansible imports it: through its collection loader, from the
# folder that holds ansible_collections/vorn/ssh (as ansible-test's own unit tests do).
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

_AnsibleCollectionFinder(paths=[os.path.abspath(os.path.join(os.path.dirname(__file__), *['..'] * 6))])._install()

from ansible_collections.vorn.ssh.plugins.action.settings import NewLoginError, new_login_command  # noqa: E402
from ansible_collections.vorn.ssh.plugins.module_utils.vornsshctl import (  # noqa: E402
    as_list_text, changed_lists, conf_set_args, failure_message, list_text, settings_record, settings_text,
    wanted_settings)

BEFORE = {'port': 22, 'ciphers': 'aes256-gcm@openssh.com', 'kexAlgorithms': '', 'macs': 'hmac-sha2-256'}


class ListsAndComparison(unittest.TestCase):

    def test_list_forms(self):
        cases = [
            (None, (None, None)),
            (['a', 'b'], ('a,b', None)),
            ('a,b', ('a,b', None)),
            ([' a ', 'b,c'], ('a,b,c', None)),
            (['a', ''], (None, 'holds an empty name')),
            ('a,,b', (None, 'holds an empty name')),
            ([], (None, 'holds an empty name')),
        ]
        for given, expected in cases:
            self.assertEqual(as_list_text(given), expected, given)

    def test_json_lists_become_the_daemons_lines(self):
        # vornsshctl's JSON gives each list as an array of names; the modules compare and write the line.
        conf = {'version': 1, 'port': 22, 'ciphers': ['aes256-gcm@openssh.com', 'aes128-ctr'], 'kexAlgorithms': [],
                'macs': ['+hmac-sha2-512', 'hmac-sha1']}
        self.assertEqual(settings_record(conf), {'port': 22, 'ciphers': 'aes256-gcm@openssh.com,aes128-ctr',
                                                 'kexAlgorithms': '', 'macs': '+hmac-sha2-512,hmac-sha1'})
        self.assertEqual(list_text(['a']), 'a')
        self.assertEqual(list_text([]), '')
        self.assertEqual(list_text(None), '')
        self.assertEqual(settings_text(conf), 'Port 22\nCiphers aes256-gcm@openssh.com,aes128-ctr\n'
                                              "# KexAlgorithms not set: the daemon's default\n"
                                              'MACs +hmac-sha2-512,hmac-sha1\n')

    def test_only_differing_lists_are_written(self):
        after = wanted_settings(BEFORE, None, {'ciphers': 'aes256-gcm@openssh.com', 'kexAlgorithms': None,
                                               'macs': 'hmac-sha2-512'})
        self.assertEqual(changed_lists(BEFORE, after), ['macs'])
        self.assertEqual(conf_set_args(after, ['macs']), ['conf', 'set', '--macs', 'hmac-sha2-512'])

    def test_same_names_in_another_order_is_a_change(self):
        # The order is the daemon's preference.
        after = wanted_settings(dict(BEFORE, ciphers='a,b'), None, {'ciphers': 'b,a'})
        self.assertEqual(changed_lists(dict(BEFORE, ciphers='a,b'), after), ['ciphers'])

    def test_nothing_wanted_changes_nothing(self):
        after = wanted_settings(BEFORE, 22, {'ciphers': None, 'kexAlgorithms': None, 'macs': None})
        self.assertEqual(after, BEFORE)
        self.assertEqual(changed_lists(BEFORE, after), [])

    def test_conf_set_words(self):
        after = wanted_settings(BEFORE, 2222, {'kexAlgorithms': 'curve25519-sha256'})
        cases = [
            (dict(names=['kexAlgorithms'], port=2222), ['conf', 'set', '--port', '2222', '--kex', 'curve25519-sha256']),
            (dict(names=['kexAlgorithms'], validate=False), ['conf', 'set', '--kex', 'curve25519-sha256', '--no-check']),
            (dict(names=['kexAlgorithms'], policy='modern'), ['conf', 'set', '--policy', 'modern']),
            # The port alone: no list and no policy reaches the command.
            (dict(names=[], port=2222, policy='modern'), ['conf', 'set', '--port', '2222']),
        ]
        for kwargs, expected in cases:
            names = kwargs.pop('names')
            self.assertEqual(conf_set_args(after, names, **kwargs), expected, kwargs)

    def test_settings_text_shows_unset_lists(self):
        self.assertEqual(settings_text(BEFORE), 'Port 22\nCiphers aes256-gcm@openssh.com\n'
                                                "# KexAlgorithms not set: the daemon's default\nMACs hmac-sha2-256\n")

    def test_failure_message_carries_the_reason(self):
        cases = [
            ((['vornsshctl', 'register', 'a b', 'x'], 2, '', 'vornsshctl register a b x: the key "a b" holds a blank\n'),
             'vornsshctl register a b x failed (usage error): vornsshctl register a b x: the key "a b" holds a blank'),
            ((['vornsshctl', 'start'], 1, 'some output\n', ''), 'vornsshctl start failed (exit status 1): some output'),
            ((['vornsshctl', 'stop'], 1, '', ''), 'vornsshctl stop failed (exit status 1)'),
        ]
        for args, expected in cases:
            self.assertEqual(failure_message(*args), expected)


class FakeConnection(object):

    def __init__(self, **options):
        self.options = options

    def get_option(self, name):
        if name not in self.options:
            raise KeyError(name)
        return self.options[name]


class FakePlayContext(object):
    remote_addr = 'fallback.example'
    password = None


class NewLogin(unittest.TestCase):

    def command(self, **options):
        base = dict(host='127.0.1.3', port=22, remote_user='root', private_key_file='/keys/id',
                    ssh_args='-C -o ControlMaster=auto -o ControlPersist=60s', ssh_common_args='',
                    ssh_extra_args='-o Ciphers=aes128-ctr', timeout=10, ssh_executable='ssh', password=None)
        base.update(options)
        return new_login_command(FakeConnection(**base), FakePlayContext(), "'/usr/bin/vornsshctl' confirm")

    @staticmethod
    def first(cmd, option):
        """The value ssh takes for an option: the first one given."""
        for i, word in enumerate(cmd):
            if word == '-o' and cmd[i + 1].split('=', 1)[0].lower() == option.lower():
                return cmd[i + 1].split('=', 1)[1]
        return None

    def test_never_shares_the_tasks_connection(self):
        for ssh_args in ('-o ControlMaster=auto -o ControlPersist=60s -o ControlPath=/tmp/cp-%h',
                         '-oControlMaster=yes', ''):
            cmd = self.command(ssh_args=ssh_args, ssh_common_args='-o ControlPath=/tmp/other')
            self.assertEqual(self.first(cmd, 'ControlPath'), 'none', cmd)
            self.assertEqual(self.first(cmd, 'ControlMaster'), 'no', cmd)
            self.assertEqual(self.first(cmd, 'BatchMode'), 'yes', cmd)

    def test_uses_the_connections_own_settings(self):
        cmd = self.command()
        self.assertEqual(cmd[-3:], ['--', '127.0.1.3', "'/usr/bin/vornsshctl' confirm"])
        self.assertEqual(self.first(cmd, 'Port'), '22')
        self.assertEqual(self.first(cmd, 'User'), '"root"')
        self.assertEqual(self.first(cmd, 'IdentityFile'), '"/keys/id"')
        # The client's own restrictions take part: the new login is the one the host must accept.
        self.assertEqual(self.first(cmd, 'Ciphers'), 'aes128-ctr')

    def test_host_falls_back_and_is_never_an_option(self):
        cmd = self.command(host=None)
        self.assertEqual(cmd[-2], 'fallback.example')
        cmd = self.command(host='-oProxyCommand=touch /tmp/x')
        self.assertEqual(cmd[-3:-1], ['--', '-oProxyCommand=touch /tmp/x'])

    def test_password_logins_are_refused(self):
        with self.assertRaises(NewLoginError):
            self.command(password='secret')


if __name__ == '__main__':
    unittest.main()
