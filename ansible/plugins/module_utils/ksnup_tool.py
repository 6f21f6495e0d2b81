# -*- coding: utf-8 -*-
# Runs the ksnup tool on the managed host for the modules of this collection.
#
# Every module works through the tool alone, never through the store's files,
# so the tool's checks, its update lock and its messages hold for a play as
# they do for a person. The tool runs with the module's environment, so the
# XDG folders set with a task's `environment:` choose whose store it is. A
# failure passes the tool's own message on as the task's message.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os

# The tool's exit statuses.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_MISUSE = 2
EXIT_LOCKED = 3
EXIT_ENTRIES_FAILED = 4
EXIT_VETOED = 5


class KsnupTool(object):
    """The ksnup program named by the module's ksnup_path, or found on PATH."""

    def __init__(self, module):
        self.module = module
        path = module.params.get('ksnup_path')
        if path:
            if not (os.path.isfile(path) and os.access(path, os.X_OK)):
                module.fail_json(msg='ksnup_path %s is not an executable file' % path)
            self.path = path
        else:
            # PATH as the task's environment gives it.
            self.path = module.get_bin_path('ksnup', required=True)

    def run(self, args, data=None):
        """Runs the tool; returns (rc, stdout, stderr)."""
        return self.module.run_command([self.path] + list(args), data=data,
                                       binary_data=True, check_rc=False)

    def message(self, rc, out, err):
        """The tool's own message for a failed run, unchanged."""
        text = err.rstrip('\n')
        if text:
            return text
        if out.strip():
            return out.rstrip('\n')
        return '%s exited with status %d and said nothing' % (self.path, rc)

    def fail(self, rc, out, err, **result):
        result.setdefault('changed', False)
        self.module.fail_json(msg=self.message(rc, out, err), rc=rc,
                              stdout=out, stderr=err, **result)

    def run_json(self, args, data=None, ok=(EXIT_OK,)):
        """Runs the tool and reads its JSON output; a status not in `ok`, or
        output that is no JSON, fails the task with the tool's message."""
        rc, out, err = self.run(args, data=data)
        if rc not in ok:
            self.fail(rc, out, err)
        try:
            return rc, json.loads(out), err
        except ValueError:
            self.module.fail_json(msg='%s %s printed no JSON document' % (self.path, ' '.join(args)),
                                  rc=rc, stdout=out, stderr=err, changed=False)
