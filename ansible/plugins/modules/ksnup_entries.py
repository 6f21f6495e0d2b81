#!/usr/bin/python
# -*- coding: utf-8 -*-
# The ksnup_entries module: makes a host's update entries match a list given
# in the play, through `ksnup import --check --json` (what would change) and
# `ksnup import` (the change), so the tool's checks and its update lock hold.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: ksnup_entries
short_description: Make a workstation's ksnup update entries match a list
description:
  - Makes the update entries of the user's store on the host match the entries given, through
    C(ksnup import). An entry is named by its C(entries[].source) and C(entries[].target); an entry in use
    with the same pair is changed where it differs, otherwise a new one is created.
  - Fields left out keep what the entry has; a new entry starts with an empty description, no callback
    library, file-driven alone and no package files.
  - The whole list is checked by the tool before anything is written. A bad entry, or an update lock held
    by another program, fails the task with the tool's message and changes nothing.
  - The store is the one the XDG folders of the module's environment choose, so a task's C(environment)
    keyword can point at another user's folders or at a test folder.
version_added: "1.0.0"
author:
  - Kestrin client suite developers
options:
  entries:
    description:
      - The entries, with the fields of C(ksnup export)'s document by the same names and values.
      - A text is a string, or a dictionary with the single key C(hex) holding its bytes in hexadecimal
        for a text that is not UTF-8, as C(ksnup export) writes it.
    type: list
    elements: dict
    required: true
    suboptions:
      source:
        description:
          - Where the entry's files come from, a Windows-form path such as C(\\fileserver\updates\help).
        type: raw
        required: true
      target:
        description:
          - Where the entry's files go, a Windows-form path such as C(C:\Kestrin\Help).
        type: raw
        required: true
      description:
        description:
          - The entry's description.
        type: raw
      callback:
        description:
          - The callback library; an empty text means none.
        type: raw
      options:
        description:
          - The entry's options. An option left out keeps its value.
        type: dict
        suboptions:
          fileDriven:
            description: Take every regular file of the source.
            type: bool
          pkgDriven:
            description: Take the files that the entry's package lists name, and delete the ones they list for deletion.
            type: bool
          subdirectory:
            description: With C(fileDriven), take the source's subfolders too.
            type: bool
          onePass:
            description: The one-pass option; the byte totals of an entry without it count full file sizes.
            type: bool
          backlevel:
            description: Also copy a source file whose last-write time is older than the target's.
            type: bool
      held:
        description:
          - Whether the entry is held (C(ksnup hold)); C(ksnup update --all) and the timer leave a held entry
            alone. Left out, the entry keeps what it has.
        type: bool
      removeDropped:
        description:
          - Whether an update of the file-driven entry also removes the files its earlier updates placed that
            the source no longer has (C(ksnup set --remove-dropped)). Left out, the entry keeps what it has.
        type: bool
      requireSignature:
        description:
          - Whether an update takes the source only when its signed manifest checks out against the
            host's trusted keys (C(ksnup set --require-signature)). Left out, the entry keeps what it has.
        type: bool
      signedName:
        description:
          - The part name the source's signed manifest must bear (C(ksnup sign --name)); an empty text or
            null takes any name. Left out, the entry keeps what it has.
        type: str
      signaturesRequired:
        description:
          - How many distinct trusted keys must have signed the manifest, 1 to 9. Left out, the entry keeps
            what it has (a new entry takes 1).
        type: int
      freshnessHours:
        description:
          - How many hours old the source's signed timestamp (C(ksnup timestamp)) may be; 0 asks for no
            timestamp. Left out, the entry keeps what it has (a new entry takes 0).
        type: int
      packageFiles:
        description:
          - The package files of the entry, in order. The list replaces the entry's list.
        type: list
        elements: raw
      number:
        description:
          - The entry number as C(ksnup export) gives it. Information only, and ignored, so an export
            document's entries can be given as they are; an entry is named by its source and target.
        type: raw
      lastUpdate:
        description:
          - The time of the entry's last update as C(ksnup export) gives it. Information only, and ignored.
        type: raw
      state:
        description:
          - C(present) makes the entry exist as given; C(absent) deletes every entry in use with this source
            and target, and only these two fields count.
        type: str
        choices: [present, absent]
        default: present
  exclusive:
    description:
      - When true, the entries in use that C(entries) does not list as present are deleted as well
        (C(ksnup import --prune)), so the list is the whole desired state.
    type: bool
    default: false
  wait:
    description:
      - Seconds to wait for an update lock that another program holds, or for an update run of the store
        to end, before the change fails; 0 fails at once, as C(ksnup_update)'s C(wait) does.
    type: int
    default: 0
  ksnup_path:
    description:
      - The C(ksnup) program to run. By default it is found on the PATH of the module's environment.
    type: path
notes:
  - Supports check mode, through C(ksnup import --check), and diff mode, which shows each entry's
    changed fields before and after.
  - The texts are compared byte for byte, as the tool compares them.
requirements:
  - the ksnup tool on the managed host
attributes:
  check_mode:
    description: Reports what would change and changes nothing.
    support: full
  diff_mode:
    description: Shows the created, changed and deleted entries with their fields before and after.
    support: full
'''

EXAMPLES = r'''
- name: Give every workstation the help files entry
  kestrin.ksnup.ksnup_entries:
    entries:
      - source: '\\fileserver\updates\help'
        target: 'C:\Kestrin\Help'
        description: Help files
        options:
          onePass: true
        packageFiles: [help.pkg]

- name: Make the entries exactly these two, deleting any other
  kestrin.ksnup.ksnup_entries:
    exclusive: true
    entries:
      - source: '\\fileserver\updates\help'
        target: 'C:\Kestrin\Help'
      - source: '\\fileserver\updates\viewer'
        target: 'C:\Kestrin\Viewer'
        callback: 'C:\Kestrin\Viewer\viewcb.so'

- name: Remove the old viewer entry, in another user's store
  kestrin.ksnup.ksnup_entries:
    ksnup_path: /opt/ksnup/bin/ksnup
    entries:
      - source: '\\oldserver\viewer'
        target: 'C:\Kestrin\Viewer'
        state: absent
  environment:
    XDG_CONFIG_HOME: /home/kiosk/.config
    XDG_STATE_HOME: /home/kiosk/.local/state
'''

RETURN = r'''
entries:
  description:
    - What was created, changed and deleted (in check mode, what would be), as C(ksnup import --json)
      reports it.
    - Each element has C(action) (C(create), C(change) or C(delete)), C(number) (the entry number, null for
      an entry still to be created), C(source), C(target) and C(fields), a dictionary of the changed fields
      (such as C(description) or C(options.onePass)) each with C(from) and C(to).
  returned: always
  type: list
  elements: dict
  sample:
    - action: change
      number: 1
      source: '\\fileserver\updates\help'
      target: 'C:\Kestrin\Help'
      fields:
        description:
          from: Help
          to: Help files
rc:
  description: The exit status of the ksnup run that failed.
  returned: failure
  type: int
  sample: 3
stderr:
  description: What the failed ksnup run wrote on standard error; the task's message is its text.
  returned: failure
  type: str
  sample: "ksnup: import: the update lock is held by /opt/tools/inventory (UPRC_LOCKED_BY_OTHER, 6008)"
'''

import json
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrin.ksnup.plugins.module_utils.ksnup_tool import KsnupTool, EXIT_LOCKED

TEXT_FIELDS = ('source', 'target', 'description', 'callback')
OPTION_NAMES = ('fileDriven', 'pkgDriven', 'subdirectory', 'onePass', 'backlevel')
# The hold and the removal of dropped files: booleans beside the options.
UPKEEP_FLAGS = ('held', 'removeDropped')
# The signed-source policy, passed on as the play gives it.
SIGNATURE_FIELDS = ('requireSignature', 'signedName', 'signaturesRequired', 'freshnessHours')


def text_bytes(value):
    """The bytes of a text as the export document gives it, or None when the
    value is no text."""
    if isinstance(value, str):
        return value.encode('utf-8', 'surrogateescape')
    if isinstance(value, dict) and list(value) == ['hex'] and isinstance(value['hex'], str):
        try:
            return bytes.fromhex(value['hex']) if len(value['hex']) % 2 == 0 else None
        except ValueError:
            return None
    return None


def text_label(value):
    if isinstance(value, dict) and 'hex' in value:
        return 'hex:%s' % value['hex']
    return '%s' % (value,)


def entry_key(entry):
    return (text_bytes(entry.get('source')), text_bytes(entry.get('target')))


def entry_label(number, source, target):
    name = 'entry %s' % number if number is not None else 'new entry'
    return '%s: %s -> %s' % (name, text_label(source), text_label(target))


def desired_entry(item):
    """An entry of the import document: only the fields the play gave."""
    entry = dict((name, item[name]) for name in TEXT_FIELDS if item.get(name) is not None)
    options = item.get('options')
    if options:
        given = dict((name, options[name]) for name in OPTION_NAMES if options.get(name) is not None)
        if given:
            entry['options'] = given
    for name in UPKEEP_FLAGS:
        if item.get(name) is not None:
            entry[name] = item[name]
    for name in SIGNATURE_FIELDS:
        if item.get(name) is not None:
            # An empty name asks for none, as null does in the document.
            entry[name] = None if name == 'signedName' and item[name] == '' else item[name]
    if item.get('packageFiles') is not None:
        entry['packageFiles'] = item['packageFiles']
    return entry


def document_of(entries):
    return json.dumps({'format': 'ksnup-entries', 'version': 1, 'entries': entries},
                      ensure_ascii=False)


def current_fields(entry):
    """An exported entry's fields, without the ones an import never sets."""
    return dict((k, v) for k, v in entry.items() if k not in ('number', 'lastUpdate'))


def deletion_of(entry):
    return {'action': 'delete', 'number': entry['number'], 'source': entry['source'],
            'target': entry['target'], 'fields': {}}


def diff_of(changes, current):
    """Before and after of every entry that changes, keyed by entry."""
    by_number = dict((e['number'], e) for e in current)
    before, after = {}, {}
    for change in changes:
        label = entry_label(change.get('number') if change['action'] != 'create' else None,
                            change['source'], change['target'])
        fields = change.get('fields') or {}
        if change['action'] == 'delete':
            before[label] = current_fields(by_number.get(change['number'], change))
        elif change['action'] == 'create':
            after[label] = dict((f, v['to']) for f, v in fields.items())
        else:
            before[label] = dict((f, v['from']) for f, v in fields.items())
            after[label] = dict((f, v['to']) for f, v in fields.items())
    return {'before': before, 'after': after}


def run_while_locked(module, tool, args, data=None):
    """Runs the tool again while it meets the update lock held (status 3,
    nothing changed), until the task's wait is over."""
    deadline = time.monotonic() + module.params['wait']
    while True:
        rc, out, err = tool.run(args, data=data)
        if rc != EXIT_LOCKED or time.monotonic() >= deadline:
            return rc, out, err
        time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))


def main():
    option_spec = dict((name, dict(type='bool')) for name in OPTION_NAMES)
    entry_spec = dict(
        source=dict(type='raw', required=True),
        target=dict(type='raw', required=True),
        description=dict(type='raw'),
        callback=dict(type='raw'),
        options=dict(type='dict', options=option_spec),
        held=dict(type='bool'),
        removeDropped=dict(type='bool'),
        requireSignature=dict(type='bool'),
        signedName=dict(type='str'),
        signaturesRequired=dict(type='int'),
        freshnessHours=dict(type='int'),
        packageFiles=dict(type='list', elements='raw'),
        # Information only: an export document's entries are taken as they are.
        number=dict(type='raw'),
        lastUpdate=dict(type='raw'),
        state=dict(type='str', choices=['present', 'absent'], default='present'),
    )
    module = AnsibleModule(
        argument_spec=dict(
            entries=dict(type='list', elements='dict', required=True, options=entry_spec),
            exclusive=dict(type='bool', default=False),
            wait=dict(type='int', default=0),
            ksnup_path=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    if module.params['wait'] < 0:
        module.fail_json(msg='wait: must be 0 or more seconds', changed=False)
    tool = KsnupTool(module)
    exclusive = module.params['exclusive']
    items = module.params['entries']

    present = [desired_entry(i) for i in items if i['state'] == 'present']
    absent = [i for i in items if i['state'] == 'absent']
    present_keys = set(entry_key(e) for e in present)
    for index, item in enumerate(items):
        if item['state'] != 'absent':
            continue
        for name in ('source', 'target'):
            if text_bytes(item[name]) is None:
                module.fail_json(msg='entries[%d].%s: must be a text or {"hex": "..."}; nothing was changed'
                                 % (index, name), changed=False)
        if entry_key(item) in present_keys:
            module.fail_json(msg='entries[%d]: %s -> %s is listed both present and absent; nothing was changed'
                             % (index, text_label(item['source']), text_label(item['target'])),
                             changed=False)

    dummy, exported, dummy = tool.run_json(['export'])
    current = exported.get('entries', [])
    document = document_of(present)
    prune = ['--prune'] if exclusive else []

    # What the import would do; a bad document is refused here, before any write.
    dummy, planned, dummy = tool.run_json(['import', '--check', '--json'] + prune + ['-'], data=document)
    changes = list(planned.get('entries', []))

    # Without --prune the import deletes nothing, so the absent entries are
    # deleted by number, every entry in use with that source and target.
    absent_keys = set(entry_key(i) for i in absent)
    deletions = [] if exclusive else [e for e in current if entry_key(e) in absent_keys]
    changes += [deletion_of(e) for e in deletions]
    changed = bool(changes)

    if changed and not module.check_mode:
        def failed(rc, out, err):
            # A failed call stops the tool where it is; what it wrote before
            # stays, so whether anything changed is read from the store.
            dummy, after, dummy = tool.run_json(['export'])
            tool.fail(rc, out, err, changed=after != exported)

        if planned.get('changed'):
            rc, out, err = run_while_locked(module, tool, ['import', '--json'] + prune + ['-'], document)
            if rc != 0:
                failed(rc, out, err)
            try:
                changes = list(json.loads(out).get('entries', []))
            except ValueError:
                pass  # the store changed as planned; the report keeps the plan
        else:
            changes = []
        for entry in deletions:
            rc, out, err = run_while_locked(module, tool, ['delete', str(entry['number'])])
            if rc != 0:
                failed(rc, out, err)
            changes.append(deletion_of(entry))
        changed = bool(changes)

    result = dict(changed=changed, entries=changes)
    if module._diff:
        result['diff'] = diff_of(changes, current)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
