#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: iccheci_facts
short_description: Gather the clock controller's settings as facts
description:
  - Reads the firmware clock controller's settings and returns them under
    C(ansible_facts.iccheci) - the library version, the channel used, the profile, the clock
    capabilities, the clock enables mask and the register lock list.
  - Sends reads only; never changes anything, in check mode or not.
author: the iccheci developers
extends_documentation_fragment:
  - iccheci.firmware.channel
attributes:
  check_mode:
    support: full
    description: Runs the same reads.
  diff_mode:
    support: none
  facts:
    support: full
'''

EXAMPLES = r'''
- name: Gather the clock controller's facts
  iccheci.firmware.iccheci_facts:

- name: The same over the HECI device
  iccheci.firmware.iccheci_facts:
    channel: device
    client_guid: "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"

- name: Show the selected profile
  ansible.builtin.debug:
    msg: "profile {{ ansible_facts.iccheci.profile.profile }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts.
  returned: success
  type: complex
  contains:
    iccheci:
      description: The clock controller's settings.
      returned: success
      type: complex
      contains:
        library_version:
          description: The version of the iccheci library loaded (C(IccGetLibraryVersion)).
          type: str
          sample: "0.3.0"
        channel:
          description:
            - The channel used - C(kind) C(stub) or C(device); C(client_guid) the firmware
              client of a device channel (null for the stub pipe); C(stub_pipe) the stub
              pipe's path (null for a device).
          type: dict
          sample: {"kind": "device", "client_guid": "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}",
                   "stub_pipe": null}
        profile:
          description:
            - The profile fields as the firmware answers get-profile - C(profile_byte) (byte 20
              whole; iccsim - the number of profiles), C(profile) (the selected profile, 0-15),
              C(profile_flag) (0 or 1; iccsim - the selection is locked), C(profile_nibble)
              (0-15; iccsim - the default profile).
          type: dict
          sample: {"profile_byte": 4, "profile": 0, "profile_flag": 0, "profile_nibble": 0}
        clock_capabilities:
          description:
            - The clock capabilities - C(pair) (bytes 20-23), its halves C(first) (bits 0-15)
              and C(second) (bits 16-31), C(bits) (bits 0-1 of byte 24) and C(word) (bytes
              28-31).
          type: dict
          sample: {"pair": 131088, "first": 16, "second": 2, "bits": 3, "word": 100000000}
        clock_enables_mask:
          description:
            - The two words of get-clock-enables-mask with query 0 - the clocks the host may
              switch, C(word1) clocks 0-31 and C(word2) clocks 32-63.
          type: dict
          sample: {"word1": 255, "word2": 1}
        register_locks:
          description:
            - The register lock list - C(entries) (register addresses, in the firmware's order)
              and C(high) (bits 16-31 of the head word).
          type: dict
          sample: {"entries": [60], "high": 0}
channel:
  description: The channel used, as in the facts.
  returned: always
  type: dict
failure:
  description: Why the module failed, as iccheci.firmware.iccheci_profile returns it.
  returned: failure
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import (
    Conversation,
    channel_argument_spec,
    locks_dict,
    profile_dict,
    words_dict,
)


def main():
    module = AnsibleModule(argument_spec=channel_argument_spec(), supports_check_mode=True)
    conv = Conversation(module, exchanges=4)
    timeout = conv.timeout_ms

    def work(ch, step):
        step("get-profile")
        profile = profile_dict(ch.get_profile(timeout_ms=timeout))
        step("get-clock-capabilities")
        c = ch.get_clock_capabilities(timeout_ms=timeout)
        step("get-clock-enables-mask --query 0")
        mask = words_dict(ch.get_clock_enables_mask(0, timeout_ms=timeout))
        step("get-lock-list")
        locks = locks_dict(ch.get_lock_list(timeout_ms=timeout))
        return dict(profile=profile, mask=mask, locks=locks,
                    capabilities=dict(pair=c.pair, first=c.first, second=c.second, bits=c.bits,
                                      word=c.word))

    r = conv.run(work)
    channel = conv.channel_facts()
    facts = dict(library_version=conv.icc.library_version(), channel=channel,
                 profile=r["profile"], clock_capabilities=r["capabilities"],
                 clock_enables_mask=r["mask"], register_locks=r["locks"])
    module.exit_json(changed=False, ansible_facts=dict(iccheci=facts), channel=channel)


if __name__ == "__main__":
    main()
