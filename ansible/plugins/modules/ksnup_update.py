#!/usr/bin/python
# -*- coding: utf-8 -*-
# The ksnup_update module: runs `ksnup update` for some or all entries of a
# host and reports what it copied; in check mode it plans with `ksnup check`
# (and `ksnup update --all --dry-run`) and changes nothing.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: ksnup_update
short_description: Run the updates of a workstation's ksnup entries
description:
  - Runs C(ksnup update) for the entries given by number, or for every entry in use, and reports what
    each update copied and deleted. The task reports C(changed) when any file was copied or deleted, or
    when an update that an earlier run left unfinished was finished.
  - An entry whose update failed, was vetoed by its pre-update callback or met the update lock held by
    another program fails the task; the message names each such entry and what the tool said.
  - The store is the one the XDG folders of the module's environment choose, so a task's C(environment)
    keyword can point at another user's folders or at a test folder.
version_added: "1.0.0"
author:
  - Kestrin client suite developers
options:
  entries:
    description:
      - The entry numbers (1 to 99) to update, in the order given.
      - Exactly one of C(entries) and C(all) is needed.
    type: list
    elements: int
  all:
    description:
      - Update every entry in use, in number order. A failed entry does not stop the others.
    type: bool
    default: false
  force:
    description:
      - Update even when the source's level is the target's (C(ksnup update --force)).
    type: bool
    default: false
  wait:
    description:
      - When another program holds the update lock, wait for it up to this many seconds instead of failing
        at once (C(ksnup update --wait)).
    type: int
  ksnup_path:
    description:
      - The C(ksnup) program to run. By default it is found on the PATH of the module's environment.
    type: path
notes:
  - Supports check mode through C(ksnup check), which plans each update and changes nothing, and diff
    mode, which shows a line per file copied (C(+)) or deleted (C(-)), with the copy's reason when planned.
requirements:
  - the ksnup tool on the managed host
attributes:
  check_mode:
    description: Plans every update and reports what would be copied; changes nothing.
    support: full
  diff_mode:
    description: Shows each file the updates copied or deleted, or in check mode would.
    support: full
'''

EXAMPLES = r'''
- name: Update every entry of the workstation
  kestrin.ksnup.ksnup_update:
    all: true
    wait: 300
  register: updates

- name: Show what was copied
  ansible.builtin.debug:
    var: updates.copied

- name: Update entries 1 and 4 even at the same level
  kestrin.ksnup.ksnup_update:
    entries: [1, 4]
    force: true
'''

RETURN = r'''
copied:
  description:
    - The files each entry's update copied into its target (in check mode, would copy), by entry number,
      as paths relative to the target. Entries that copied nothing are left out.
  returned: always
  type: dict
  sample: {"1": ["help.txt", "index/toc.dat"]}
deleted:
  description:
    - The files each entry's update deleted from its target (in check mode, would delete), by entry number.
  returned: always
  type: dict
  sample: {"3": ["old.dll"]}
entries:
  description:
    - The tool's report of each entry, as C(ksnup update --json) gives it (in check mode, each plan as
      C(ksnup check --json) gives it).
    - A report has C(entry), C(outcome) (C(updated), C(nothing to do), C(failed), C(vetoed) or C(lock held)),
      C(copied), C(deleted), C(bytesCopied), C(seconds), C(backupFolder) and, when there is one, C(message).
  returned: always
  type: list
  elements: dict
  sample:
    - entry: 1
      outcome: updated
      copied: [help.txt]
      deleted: []
      bytesCopied: 5120
rc:
  description: The exit status of the ksnup run.
  returned: always
  type: int
  sample: 0
'''

import json

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrin.ksnup.plugins.module_utils.ksnup_tool import (
    KsnupTool, EXIT_OK, EXIT_FAILED, EXIT_LOCKED, EXIT_ENTRIES_FAILED, EXIT_VETOED)

FAILED_OUTCOMES = ('failed', 'vetoed', 'lock held')


def files_by_entry(reports, name, nested=None):
    """{entry: [files]} of the reports' list `name`; `nested` picks the file
    out of each element when the elements are objects."""
    found = {}
    for report in reports:
        files = report.get(name) or []
        if nested:
            files = [f.get(nested) for f in files]
        if files:
            found[str(report.get('entry'))] = files
    return found


def failure_message(reports):
    lines = []
    for report in reports:
        if report.get('outcome') in FAILED_OUTCOMES or report.get('refusal'):
            detail = report.get('message') or report.get('refusal') or ''
            if isinstance(detail, dict):
                detail = 'hex:%s' % detail.get('hex')
            if report.get('entry') is None:
                lines.append(detail)
                continue
            text = 'entry %s: %s' % (report.get('entry'), report.get('outcome') or 'refused')
            lines.append(text + (': %s' % detail if detail else ''))
    return '\n'.join(lines)


def file_label(name):
    if isinstance(name, dict) and 'hex' in name:
        return 'hex:%s' % name['hex']
    return '%s' % (name,)


def diff_of(entries, planned):
    """What the updates change (or, planned, would change) as diff mode
    shows it: a line per file, + for a copy and - for a deletion."""
    lines = []
    for e in entries:
        if planned:
            copies = ['%s (%s)' % (file_label(c.get('file')), c.get('reason')) for c in e.get('copy') or []]
            deletions = [file_label(d.get('file')) for d in e.get('delete') or []]
        else:
            copies = [file_label(f) for f in e.get('copied') or []]
            deletions = [file_label(f) for f in e.get('deleted') or []]
        lines += ['+ entry %s: %s' % (e.get('entry'), f) for f in copies]
        lines += ['- entry %s: %s' % (e.get('entry'), f) for f in deletions]
    return {'prepared': '\n'.join(lines) + '\n' if lines else ''}


def read_json(tool, rc, out, err):
    try:
        return json.loads(out)
    except ValueError:
        tool.fail(rc, out, err)


def plan(module, tool, numbers):
    """Check mode: each entry's plan."""
    plans = []
    rc = EXIT_OK
    if module.params['all']:
        args = ['update', '--all', '--dry-run', '--json'] + (['--force'] if module.params['force'] else [])
        rc, out, err = tool.run(args)
        if rc != EXIT_OK:
            tool.fail(rc, out, err)
        plans = read_json(tool, rc, out, err)
    for number in numbers:
        args = ['check', str(number), '--json'] + (['--force'] if module.params['force'] else [])
        rc, out, err = tool.run(args)
        # A plan the update would refuse comes with status 1 and still prints the plan.
        if rc not in (EXIT_OK, EXIT_FAILED) or not out.strip():
            tool.fail(rc, out, err, entries=plans)
        plans.append(read_json(tool, rc, out, err))
    result = dict(
        changed=any(not p.get('nothingToDo', False) or p.get('journalPending', False)
                    for p in plans if not p.get('refusal')),
        entries=plans, rc=rc,
        copied=files_by_entry(plans, 'copy', 'file'),
        deleted=files_by_entry(plans, 'delete', 'file'))
    if module._diff:
        result['diff'] = diff_of(plans, planned=True)
    message = failure_message(plans)
    if message:
        module.fail_json(msg=message, **result)
    module.exit_json(**result)


def run(module, tool, numbers):
    reports = []
    worst = EXIT_OK
    common = []
    if module.params['force']:
        common.append('--force')
    if module.params['wait'] is not None:
        common += ['--wait', str(module.params['wait'])]
    targets = [['--all']] if module.params['all'] else [[str(n)] for n in numbers]
    for target in targets:
        rc, out, err = tool.run(['update'] + target + ['--json'] + common)
        document = None
        if out.strip():
            try:
                document = json.loads(out)
            except ValueError:
                document = None
        if document is None or rc not in (EXIT_OK, EXIT_FAILED, EXIT_LOCKED, EXIT_ENTRIES_FAILED, EXIT_VETOED):
            # Misuse, or a failure before any report: the tool's own message.
            tool.fail(rc, out, err, changed=bool(changed_in(reports)), entries=reports)
        reports += document.get('entries', [])
        if rc != EXIT_OK:
            worst = rc if worst == EXIT_OK else worst
            if not failure_message(document.get('entries', [])) and err.strip():
                # No report names the fault: the tool's message says it.
                reports.append({'entry': None, 'outcome': 'failed', 'message': err.strip()})
    result = dict(changed=changed_in(reports), entries=reports, rc=worst,
                  copied=files_by_entry(reports, 'copied'),
                  deleted=files_by_entry(reports, 'deleted'))
    if module._diff:
        result['diff'] = diff_of(reports, planned=False)
    message = failure_message(reports)
    if worst != EXIT_OK or message:
        module.fail_json(msg=message or 'ksnup update exited with status %d' % worst, **result)
    module.exit_json(**result)


def changed_in(reports):
    return any(r.get('copied') or r.get('deleted') or r.get('finishedJournals') or r.get('removed')
               or r.get('restored') for r in reports)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            entries=dict(type='list', elements='int'),
            all=dict(type='bool', default=False),
            force=dict(type='bool', default=False),
            wait=dict(type='int'),
            ksnup_path=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    numbers = module.params['entries'] or []
    if module.params['all'] == bool(numbers):
        module.fail_json(msg='give either entries (entry numbers) or all: true', changed=False)
    if module.params['wait'] is not None and module.params['wait'] < 0:
        module.fail_json(msg='wait: must be 0 or more seconds', changed=False)
    tool = KsnupTool(module)
    if module.check_mode:
        plan(module, tool, numbers)
    else:
        run(module, tool, numbers)


if __name__ == '__main__':
    main()
