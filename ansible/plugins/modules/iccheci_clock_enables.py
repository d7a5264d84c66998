#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: iccheci_clock_enables
short_description: Set the clock controller's two clock enable words
description:
  - Sets the clock enables of clocks 0-31 (I(word1)) and 32-63 (I(word2)) with the same read,
    compare and write as the other modules - the enables are read, written only when they
    differ, and read back after the write.
  - B(Reading the enables back.) The write (C(IccHeciSetClockEnablesCmd)) answers with a status
    only, and the firmware's commands have no read that is defined to return the enables -
    C(IccHeciGetClockEnablesMask) answers a query byte with two words whose meaning is the
    firmware's; for query 0 they are the clocks the host may switch (the mask). C(iccsim)
    answers query 1 with the enables themselves, and the module reads them with the query
    I(read_query), 1 by default.
  - With I(read_back=true) (the default), C(changed) means that the words read before differed
    from I(word1) and I(word2) and were written, and the words read back after the write are
    the ones written (otherwise the host fails). Nothing is written when they are equal.
  - For a firmware that answers no query with the enables, set I(read_back=false). The module
    then cannot know what is set - it sends the write every time and C(changed) is always true
    (in check mode nothing at all is sent and C(changed) is true). Such a task is not
    idempotent.
  - In check mode only the read is sent. With C(--diff) the words before and after are shown.
  - A firmware refusal (such as a clock outside the mask that would change) fails the host with
    the IccStatus and its name.
author: the iccheci developers
options:
  word1:
    description: The enables of clocks 0-31, one bit per clock (0 to 0xFFFFFFFF).
    type: int
    required: true
  word2:
    description: The enables of clocks 32-63, one bit per clock (0 to 0xFFFFFFFF).
    type: int
    required: true
  read_back:
    description:
      - Read the enables before and after the write with query I(read_query). See the
        description for what C(changed) means without it.
    type: bool
    default: true
  read_query:
    description: The query byte of C(IccHeciGetClockEnablesMask) whose answer is the enables.
    type: int
    default: 1
extends_documentation_fragment:
  - iccheci.firmware.channel
attributes:
  check_mode:
    support: full
    description: Sends the read only (nothing at all with I(read_back=false)).
  diff_mode:
    support: full
    description: Shows the two words before and after, in hex.
'''

EXAMPLES = r'''
- name: Enable clocks 0-7 and clock 32
  iccheci.firmware.iccheci_clock_enables:
    word1: 0x000000ff
    word2: 0x00000001

- name: On a firmware that cannot read the enables back, always write them
  iccheci.firmware.iccheci_clock_enables:
    word1: 0x0000000f
    word2: 0
    read_back: false
'''

RETURN = r'''
changed:
  description: See the description - the words differed and were written, or, without
    I(read_back), always true.
  returned: always
  type: bool
enables:
  description:
    - The two words after the module ran - as read back after a write, as read when nothing was
      written, or as written when I(read_back=false) (null then in check mode).
  returned: success
  type: dict
  contains:
    word1:
      description: Clocks 0-31.
      type: int
      sample: 255
    word2:
      description: Clocks 32-63.
      type: int
      sample: 1
previous:
  description: The two words read before any write; null with I(read_back=false).
  returned: success
  type: dict
  sample: {"word1": 15, "word2": 0}
read_back:
  description: Whether the enables were read (I(read_back)).
  returned: success
  type: bool
channel:
  description: The channel used.
  returned: always
  type: dict
  sample: {"kind": "stub", "client_guid": null, "stub_pipe": "/run/user/1000/heci"}
failure:
  description: Why the module failed, as iccheci.firmware.iccheci_profile returns it.
  returned: failure
  type: dict
  sample: {"kind": "refused", "call": "IccHeciSetClockEnablesCmd", "icc_status": 8,
           "icc_status_name": "NotPermitted"}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import (
    Conversation,
    ModuleFailure,
    channel_argument_spec,
    check_uint,
    hex32,
    words_dict,
)


def main():
    module = AnsibleModule(
        argument_spec=channel_argument_spec(
            word1=dict(type="int", required=True),
            word2=dict(type="int", required=True),
            read_back=dict(type="bool", default=True),
            read_query=dict(type="int", default=1),
        ),
        supports_check_mode=True,
    )
    p = module.params
    wanted = dict(word1=check_uint(module, "word1", p["word1"], 32),
                  word2=check_uint(module, "word2", p["word2"], 32))
    query = check_uint(module, "read_query", p["read_query"], 8)
    read_back = p["read_back"]
    check = module.check_mode
    conv = Conversation(module, exchanges=3 if read_back else 1)
    timeout = conv.timeout_ms

    def work(ch, step):
        before = None
        if read_back:
            step("get-clock-enables-mask --query %d" % query)
            before = words_dict(ch.get_clock_enables_mask(query, timeout_ms=timeout))
            if before == wanted:
                return dict(previous=before, after=before)
        if check:
            return dict(previous=before, after=before)
        step("set-clock-enables %s %s" % (hex32(wanted["word1"]), hex32(wanted["word2"])),
             write=True)
        ch.set_clock_enables(wanted["word1"], wanted["word2"], timeout_ms=timeout)
        if not read_back:
            return dict(previous=None, after=wanted)
        step("get-clock-enables-mask --query %d, to read back the enables" % query)
        after = words_dict(ch.get_clock_enables_mask(query, timeout_ms=timeout))
        if after != wanted:
            raise ModuleFailure(
                "the firmware accepted set-clock-enables %s %s but query %d reads back %s %s"
                % (hex32(wanted["word1"]), hex32(wanted["word2"]), query,
                   hex32(after["word1"]), hex32(after["word2"])),
                failure=dict(kind="readback", previous=before, after=after))
        return dict(previous=before, after=after)

    r = conv.run(work)
    changed = r["previous"] != wanted
    result = dict(changed=changed, previous=r["previous"], read_back=read_back,
                  enables=r["after"], channel=conv.channel_facts())
    if module._diff:  # pylint: disable=protected-access
        def shown(w):
            if w is None:
                return dict(word1="unknown (not read)", word2="unknown (not read)")
            return dict(word1=hex32(w["word1"]), word2=hex32(w["word2"]))
        result["diff"] = dict(before=shown(r["previous"]),
                              after=shown(wanted if changed else r["previous"]))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
