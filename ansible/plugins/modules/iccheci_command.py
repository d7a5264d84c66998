#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
module: iccheci_command
short_description: Send one command to the clock controller
description:
  - Sends one command of the firmware's clock controller that the other modules do not cover -
    end of POST, records, registers, debug data, clock ranges, or a raw request - and returns
    its answer.
  - Never idempotent - it sends the command every time it runs and always reports C(changed),
    even for a command that only reads.
  - It does not run in check mode - Ansible skips the task there ("does not support check
    mode"), and nothing is sent.
author: the iccheci developers
options:
  command:
    description:
      - C(end_of_post) - the end-of-POST message (C(IccHeciEndOfPostCmd)); from then on the
        profile selection, the lock list and the UOB records no longer change.
      - C(get_debug_data) - the 16 bytes of debug data (C(IccHeciGetDebugData)).
      - C(get_record) - the record of the selector pair I(selectors) (C(IccHeciGetRecordCmd)).
      - C(get_clock_range) - the 64-byte clock range definition record of I(selectors)
        (C(IccHeciGetClockRangeDefinitionRecordCmd)).
      - C(write_uob_record) - writes the UOB record I(block) (C(IccHeciWriteUOBRecordCmd)).
      - C(read_registers) - reads the registers I(registers), or the register block I(block),
        with I(read_option) (C(IccHeciReadRegistersCmd)).
      - C(write_registers) - writes I(registers) (each with its C(value)), or I(block)
        (C(IccHeciWriteRegistersCmd)).
      - C(send) - sends the raw request I(request) as it is and returns the raw response
        (C(HeciSendAndReceive)).
    type: str
    required: true
    choices: [end_of_post, get_debug_data, get_record, get_clock_range, write_uob_record,
              read_registers, write_registers, send]
  selectors:
    description: The first and second selector, 0 to 255 each (C(get_record), C(get_clock_range)).
    type: list
    elements: int
  block:
    description:
      - A length-prefixed block in hex, spaces allowed - its little-endian leading word's bits
        0-10 give its length in bytes (C(write_uob_record), C(read_registers),
        C(write_registers)).
    type: str
  registers:
    description:
      - The registers of C(read_registers) (their addresses) or C(write_registers) (their
        addresses and values), in place of I(block).
    type: list
    elements: dict
    suboptions:
      address:
        description: The register's address.
        type: int
        required: true
      value:
        description: The value to write (C(write_registers)).
        type: int
  read_option:
    description: C(read_registers) - the read option sent (iccsim - 0 current values, 1 reset values).
    type: int
    default: 0
  no_response:
    description: C(write_registers) - send only and await no response.
    type: bool
    default: false
  request:
    description: C(send) - the whole request in hex, spaces allowed.
    type: str
extends_documentation_fragment:
  - iccheci.firmware.channel
attributes:
  check_mode:
    support: none
    description: Skipped in check mode; nothing is sent.
  diff_mode:
    support: none
'''

EXAMPLES = r'''
- name: Signal the end of POST
  iccheci.firmware.iccheci_command:
    command: end_of_post

- name: Read two registers
  iccheci.firmware.iccheci_command:
    command: read_registers
    registers:
      - address: 0x08
      - address: 0x0c
  register: regs

- name: Write a register
  iccheci.firmware.iccheci_command:
    command: write_registers
    registers:
      - {address: 0x10, value: 0x1234}

- name: Read the record of selectors 1, 0
  iccheci.firmware.iccheci_command:
    command: get_record
    selectors: [1, 0]
'''

RETURN = r'''
changed:
  description: Always true - the command was sent.
  returned: always
  type: bool
command:
  description: The command sent.
  returned: always
  type: str
  sample: end_of_post
result:
  description:
    - The answer's fields. C(end_of_post) - C(result) (0 the first time, 1 when already
      signalled). C(get_debug_data), C(get_record), C(get_clock_range) - C(data) (hex).
      C(write_uob_record) - C(result) (iccsim - the slot written). C(read_registers) - C(block)
      (hex) and C(registers) (a list of C(address) and C(value)). C(write_registers) -
      C(response_examined) and C(write_result) (iccsim - the number written). C(send) -
      C(response) (hex).
  returned: success
  type: dict
  sample: {"block": "140000000800000078563412...", "registers": [{"address": 8, "value": 305419896}]}
channel:
  description: The channel used.
  returned: always
  type: dict
failure:
  description: Why the module failed, as iccheci.firmware.iccheci_profile returns it.
  returned: failure
  type: dict
'''

import struct

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.iccheci.firmware.plugins.module_utils.firmware import (
    Conversation,
    channel_argument_spec,
    check_uint,
)


def parse_hex(module, name, text):
    try:
        return bytes.fromhex(text.replace(" ", "").replace("\n", ""))
    except ValueError:
        module.fail_json(msg="%s is not hex bytes: %r" % (name, text))
    return b""  # not reached


def register_block(pairs):
    body = b"".join(struct.pack("<II", a, v) for a, v in pairs)
    return struct.pack("<I", 4 + len(body)) + body


def registers_of(block):
    n = (len(block) - 4) // 8
    return [dict(address=a, value=v)
            for a, v in (struct.unpack_from("<II", block, 4 + 8 * i) for i in range(n))]


def main():
    module = AnsibleModule(
        argument_spec=channel_argument_spec(
            command=dict(type="str", required=True,
                         choices=["end_of_post", "get_debug_data", "get_record",
                                  "get_clock_range", "write_uob_record", "read_registers",
                                  "write_registers", "send"]),
            selectors=dict(type="list", elements="int"),
            block=dict(type="str"),
            registers=dict(type="list", elements="dict",
                           options=dict(address=dict(type="int", required=True),
                                        value=dict(type="int"))),
            read_option=dict(type="int", default=0),
            no_response=dict(type="bool", default=False),
            request=dict(type="str"),
        ),
        required_if=[("command", "get_record", ["selectors"]),
                     ("command", "get_clock_range", ["selectors"]),
                     ("command", "write_uob_record", ["block"]),
                     ("command", "read_registers", ["block", "registers"], True),
                     ("command", "write_registers", ["block", "registers"], True),
                     ("command", "send", ["request"])],
        mutually_exclusive=[("block", "registers")],
        supports_check_mode=False,
    )
    p = module.params
    command = p["command"]
    selectors = p["selectors"]
    if selectors is not None:
        if len(selectors) != 2:
            module.fail_json(msg="selectors takes two values, the first and the second selector")
        for s in selectors:
            check_uint(module, "a selector", s, 8)
    check_uint(module, "read_option", p["read_option"], 8)
    block = None
    if p["block"] is not None:
        block = parse_hex(module, "block", p["block"])
    elif p["registers"] is not None:
        pairs = []
        for r in p["registers"]:
            check_uint(module, "a register address", r["address"], 32)
            if command == "write_registers" and r["value"] is None:
                module.fail_json(msg="write_registers: register 0x%x has no value" % r["address"])
            pairs.append((r["address"], check_uint(module, "a register value", r["value"] or 0, 32)))
        block = register_block(pairs)
    request = parse_hex(module, "request", p["request"]) if p["request"] is not None else None
    conv = Conversation(module, exchanges=1)
    timeout = conv.timeout_ms

    def work(ch, step):
        step(command.replace("_", "-"), write=command not in ("get_debug_data", "get_record",
                                                               "get_clock_range", "read_registers"))
        if command == "end_of_post":
            return dict(result=ch.end_of_post(timeout_ms=timeout))
        if command == "get_debug_data":
            return dict(data=ch.get_debug_data(timeout_ms=timeout).hex())
        if command == "get_record":
            return dict(data=ch.get_record(selectors[0], selectors[1], timeout_ms=timeout).hex())
        if command == "get_clock_range":
            return dict(data=ch.get_clock_range(
                selectors[0], selectors[1], timeout_ms=timeout).hex())
        if command == "write_uob_record":
            return dict(result=ch.write_uob_record(block, timeout_ms=timeout))
        if command == "read_registers":
            got = ch.read_registers(block, read_option=p["read_option"], timeout_ms=timeout)
            return dict(block=got.hex(), registers=registers_of(got))
        if command == "write_registers":
            out = ch.write_registers(block, no_response=p["no_response"], timeout_ms=timeout)
            return dict(response_examined=out.response_examined, write_result=out.write_result)
        return dict(response=ch.send_and_receive(request, timeout_ms=timeout).hex())

    result = conv.run(work)
    module.exit_json(changed=True, command=command, result=result, channel=conv.channel_facts())


if __name__ == "__main__":
    main()
