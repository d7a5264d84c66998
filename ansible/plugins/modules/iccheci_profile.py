#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: iccheci_profile
short_description: Select the clock controller's profile
description:
  - Reads the profile that the firmware's clock controller has selected and, when it is not
    I(profile), selects I(profile) and reads it back.
  - Idempotent - nothing is written when the selected profile is already I(profile).
  - In check mode only the read is sent; the module reports whether it would write.
  - With C(--diff) the profile before and after is shown.
  - A firmware refusal (a profile that does not exist, a selection locked after end of POST)
    fails the host with the IccStatus and its name.
author: the iccheci developers
options:
  profile:
    description:
      - The profile to select, 0 to 15. Which profiles exist is the firmware's; one that does
        not is refused by the firmware.
    type: int
    required: true
extends_documentation_fragment:
  - iccheci.firmware.channel
attributes:
  check_mode:
    support: full
    description: Sends the read only.
  diff_mode:
    support: full
    description: Shows the selected profile before and after.
'''

EXAMPLES = r'''
- name: Select profile 2
  iccheci.firmware.iccheci_profile:
    profile: 2

- name: Select profile 1 on a host's HECI device
  iccheci.firmware.iccheci_profile:
    profile: 1
    channel: device
    client_guid: "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}"
    timeout_ms: 2000
'''

RETURN = r'''
changed:
  description: True only when the profile was written (in check mode - would be written).
  returned: always
  type: bool
profile:
  description:
    - The profile fields after the module ran, as the firmware reported them (in check mode, or
      when nothing was written - the fields read before).
  returned: success
  type: dict
  contains:
    profile_byte:
      description: Byte 20 of the answer, whole (iccsim - the number of profiles).
      type: int
      sample: 4
    profile:
      description: The selected profile, 0-15.
      type: int
      sample: 2
    profile_flag:
      description: Bit 7 of byte 21, 0 or 1 (iccsim - the selection is locked).
      type: int
      sample: 0
    profile_nibble:
      description: Bits 0-3 of byte 22 (iccsim - the default profile).
      type: int
      sample: 0
previous:
  description: The profile fields read before any write.
  returned: success
  type: dict
  sample: {"profile_byte": 4, "profile": 0, "profile_flag": 0, "profile_nibble": 0}
channel:
  description: The channel used.
  returned: always
  type: dict
  sample: {"kind": "stub", "client_guid": null, "stub_pipe": "/run/user/1000/heci"}
failure:
  description:
    - Why the module failed - C(kind) is C(refused) (with C(icc_status) and C(icc_status_name)),
      C(library) (with C(lib_status) and C(lib_status_name)), C(timeout), C(missing-package),
      C(missing-library), C(readback) or C(internal); C(call) is the library export concerned,
      C(writes_sent) the writes that had been sent.
  returned: failure
  type: dict
  sample: {"kind": "refused", "call": "IccHeciSetProfileCmd", "icc_status": 9,
           "icc_status_name": "AfterEndOfPost", "writes_sent": ["set-profile 2"]}
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import (
    Conversation,
    ModuleFailure,
    channel_argument_spec,
    profile_dict,
)


def main():
    module = AnsibleModule(
        argument_spec=channel_argument_spec(profile=dict(type="int", required=True)),
        supports_check_mode=True,
    )
    wanted = module.params["profile"]
    if not 0 <= wanted <= 15:
        module.fail_json(msg="profile must be 0 to 15, not %d" % wanted)
    conv = Conversation(module, exchanges=3)
    timeout = conv.timeout_ms
    check = module.check_mode

    def work(ch, step):
        step("get-profile")
        before = profile_dict(ch.get_profile(timeout_ms=timeout))
        if before["profile"] == wanted or check:
            return dict(previous=before, after=before, wrote=False)
        step("set-profile %d" % wanted, write=True)
        ch.set_profile(wanted, timeout_ms=timeout)
        step("get-profile, to read back profile %d" % wanted)
        after = profile_dict(ch.get_profile(timeout_ms=timeout))
        if after["profile"] != wanted:
            raise ModuleFailure(
                "the firmware accepted set-profile %d but reports profile %d when read back"
                % (wanted, after["profile"]),
                failure=dict(kind="readback", previous=before, after=after))
        return dict(previous=before, after=after, wrote=True)

    r = conv.run(work)
    changed = r["previous"]["profile"] != wanted
    result = dict(changed=changed, profile=r["after"], previous=r["previous"],
                  channel=conv.channel_facts())
    if module._diff:  # pylint: disable=protected-access
        result["diff"] = dict(before=dict(profile=r["previous"]["profile"]),
                              after=dict(profile=wanted if changed else r["previous"]["profile"]))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
