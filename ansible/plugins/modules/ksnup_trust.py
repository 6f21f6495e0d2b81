#!/usr/bin/python
# -*- coding: utf-8 -*-
# The ksnup_trust module: makes a host trust (or stop trusting) a key that
# signs update sources, through `ksnup trust list|add|remove`, so that a
# fleet rolls a new signing key in and an old one out with one play.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: ksnup_trust
short_description: Trust or stop trusting a key that signs ksnup update sources
description:
  - Adds a public key to the trusted keys of the user's store on the host (C(ksnup trust add)), or removes
    it (C(ksnup trust remove)). A key is known by its id, the first 16 hexadecimal digits of the
    BLAKE2b-256 hash of its 32 bytes, as C(ksnup trust list) shows it.
  - With C(exclusive), every other trusted key is removed, so the list is the whole desired state; an
    entry's applied sequences of a removed key no longer count, which is how a fleet recovers from a
    stolen key (trust a new key exclusively, then sign with it from sequence 1).
  - The store is the one the XDG folders of the module's environment choose.
version_added: "1.1.0"
author:
  - Kestrin client suite developers
options:
  key:
    description:
      - The public key, as the text of a C(NAME.pub) file that C(ksnup keygen) writes (base64 of the
        32-byte key, one line).
    type: str
    required: true
  state:
    description:
      - C(present) trusts the key; C(absent) stops trusting it.
    type: str
    choices: [present, absent]
    default: present
  exclusive:
    description:
      - With C(state=present), also stop trusting every other key.
    type: bool
    default: false
  ksnup_path:
    description:
      - The C(ksnup) program to run. By default it is found on the PATH of the module's environment.
    type: path
notes:
  - Supports check mode and diff mode, which shows the trusted key ids before and after.
requirements:
  - the ksnup tool on the managed host
attributes:
  check_mode:
    description: Reports what would change and changes nothing.
    support: full
  diff_mode:
    description: Shows the trusted key ids before and after.
    support: full
'''

EXAMPLES = r'''
- name: Trust the second release key beside the first
  kestrin.ksnup.ksnup_trust:
    key: "{{ lookup('file', 'keys/release2.pub') }}"

- name: After a key was stolen, trust only the new one
  kestrin.ksnup.ksnup_trust:
    key: "{{ lookup('file', 'keys/release3.pub') }}"
    exclusive: true
'''

RETURN = r'''
keyId:
  description: The id of the key given.
  returned: success
  type: str
  sample: 3f9a0c2e51b7d846
added:
  description: The key ids added (in check mode, that would be).
  returned: success
  type: list
  elements: str
removed:
  description: The key ids removed (in check mode, that would be).
  returned: success
  type: list
  elements: str
keys:
  description: The trusted key ids afterwards (in check mode, as they would be).
  returned: success
  type: list
  elements: str
'''

import base64
import binascii
import hashlib
import os
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kestrin.ksnup.plugins.module_utils.ksnup_tool import KsnupTool


def key_id_of(text):
    """The id of a public key text, or None when it holds no key."""
    line = text.strip()
    try:
        raw = base64.b64decode(line, validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(raw) != 32 or base64.b64encode(raw).decode('ascii') != line:
        return None
    return hashlib.blake2b(raw, digest_size=32).hexdigest()[:16]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            key=dict(type='str', required=True, no_log=False),
            state=dict(type='str', choices=['present', 'absent'], default='present'),
            exclusive=dict(type='bool', default=False),
            ksnup_path=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    text = module.params['key']
    key_id = key_id_of(text)
    if key_id is None:
        module.fail_json(msg='key: not a public key (one line of base64 of 32 bytes, as NAME.pub holds)')
    state = module.params['state']
    if module.params['exclusive'] and state != 'present':
        module.fail_json(msg='exclusive: only with state=present')
    tool = KsnupTool(module)

    dummy, listing, dummy = tool.run_json(['trust', 'list', '--json'])
    before = sorted(k['id'] for k in listing.get('keys', []))
    added, removed = [], []
    if state == 'present':
        if key_id not in before:
            added.append(key_id)
        if module.params['exclusive']:
            removed = [k for k in before if k != key_id]
    elif key_id in before:
        removed.append(key_id)
    after = sorted(set(before + added) - set(removed))
    changed = bool(added or removed)

    if changed and not module.check_mode:
        # The new key goes in before any other goes out, so a host that a
        # failure stops half way still trusts a key that signs its sources.
        if added:
            folder = tempfile.mkdtemp(dir=module.tmpdir)
            path = os.path.join(folder, key_id + '.pub')
            with open(path, 'w') as handle:
                handle.write(text.strip() + '\n')
            rc, out, err = tool.run(['trust', 'add', path])
            if rc != 0:
                tool.fail(rc, out, err)
        for old in removed:
            rc, out, err = tool.run(['trust', 'remove', old])
            if rc != 0:
                tool.fail(rc, out, err, changed=True)

    result = dict(changed=changed, keyId=key_id, added=added, removed=removed, keys=after)
    if module._diff:
        result['diff'] = {'before': {'keys': before}, 'after': {'keys': after}}
    module.exit_json(**result)


if __name__ == '__main__':
    main()
