#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: iccheci_register_lock
short_description: Set the clock controller's register lock list
description:
  - Reads the register lock list and, when its entries differ from I(entries) as a set (order
    and repeats do not count), or its high bits from I(high) when given, sends I(entries) (each
    once, in the order given) and reads the list back.
  - Idempotent - nothing is written when the list already holds the same set.
  - In check mode only the read is sent. With C(--diff) the list before and after is shown.
  - A firmware refusal (an address that is not a register, a list frozen by end of POST) fails
    the host with the IccStatus and its name.
author: the iccheci developers
options:
  entries:
    description:
      - The register addresses to lock, each 0 to 0xFFFFFFFF; an empty list unlocks every
        register. At most 56, the most that the list read back can hold.
    type: list
    elements: int
    required: true
  high:
    description:
      - Bits 16-31 of the list's head word, carried to the firmware (0 to 0xFFFF). Without it
        the high bits read are kept, and are not compared.
    type: int
extends_documentation_fragment:
  - iccheci.firmware.channel
attributes:
  check_mode:
    support: full
    description: Sends the read only.
  diff_mode:
    support: full
    description: Shows the entries (sorted, in hex) and the high bits before and after.
'''

EXAMPLES = r'''
- name: Lock the registers at 0x38 and 0x3c
  iccheci.firmware.iccheci_register_lock:
    entries: [0x38, 0x3c]

- name: Unlock every register
  iccheci.firmware.iccheci_register_lock:
    entries: []
'''

RETURN = r'''
changed:
  description: True only when the list was written (in check mode - would be written).
  returned: always
  type: bool
locks:
  description:
    - The lock list after the module ran, as the firmware reported it (in check mode, or when
      nothing was written - the list read before).
  returned: success
  type: dict
  contains:
    entries:
      description: The entries, in the firmware's order.
      type: list
      elements: int
      sample: [56, 60]
    high:
      description: Bits 16-31 of the head word.
      type: int
      sample: 0
previous:
  description: The lock list read before any write.
  returned: success
  type: dict
  sample: {"entries": [60], "high": 0}
channel:
  description: The channel used.
  returned: always
  type: dict
  sample: {"kind": "stub", "client_guid": null, "stub_pipe": "/run/user/1000/heci"}
failure:
  description: Why the module failed, as iccheci.firmware.iccheci_profile returns it.
  returned: failure
  type: dict
  sample: {"kind": "refused", "call": "IccHeciLockIccRegistersSetCmd", "icc_status": 27,
           "icc_status_name": "LockListFrozen"}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import (
    Conversation,
    ModuleFailure,
    channel_argument_spec,
    check_uint,
    locks_dict,
)

#: The most entries that the lock list read back carries (228 bytes less the head word).
MAX_READABLE_ENTRIES = 56


def same(locks, entries, high):
    return set(locks["entries"]) == set(entries) and (high is None or locks["high"] == high)


def shown(locks):
    return dict(entries=["0x%x" % e for e in sorted(set(locks["entries"]))], high=locks["high"])


def main():
    module = AnsibleModule(
        argument_spec=channel_argument_spec(
            entries=dict(type="list", elements="int", required=True),
            high=dict(type="int"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    entries = []
    for e in p["entries"]:
        check_uint(module, "every entry", e, 32)
        if e not in entries:
            entries.append(e)
    if len(entries) > MAX_READABLE_ENTRIES:
        module.fail_json(msg="entries holds %d registers; the lock list read back holds at most %d"
                         % (len(entries), MAX_READABLE_ENTRIES))
    high = check_uint(module, "high", p["high"], 16)
    check = module.check_mode
    conv = Conversation(module, exchanges=3)
    timeout = conv.timeout_ms
    icc = conv.icc

    def work(ch, step):
        step("get-lock-list")
        before = locks_dict(ch.get_lock_list(timeout_ms=timeout))
        if same(before, entries, high) or check:
            return dict(previous=before, after=before)
        keep = before["high"] if high is None else high
        step("set-lock-list %s" % " ".join("0x%x" % e for e in entries), write=True)
        ch.set_lock_list(icc.RegisterLockList(tuple(entries), keep), timeout_ms=timeout)
        step("get-lock-list, to read back the list")
        after = locks_dict(ch.get_lock_list(timeout_ms=timeout))
        if not same(after, entries, keep):
            raise ModuleFailure(
                "the firmware accepted set-lock-list but reads back entries [%s], high 0x%x"
                % (", ".join("0x%x" % e for e in after["entries"]), after["high"]),
                failure=dict(kind="readback", previous=before, after=after))
        return dict(previous=before, after=after)

    r = conv.run(work)
    changed = not same(r["previous"], entries, high)
    result = dict(changed=changed, locks=r["after"], previous=r["previous"],
                  channel=conv.channel_facts())
    if module._diff:  # pylint: disable=protected-access
        planned = dict(entries=entries, high=r["previous"]["high"] if high is None else high)
        result["diff"] = dict(before=shown(r["previous"]),
                              after=shown(planned if changed else r["previous"]))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
