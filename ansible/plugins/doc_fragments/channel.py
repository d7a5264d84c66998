# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)
"""The options every iccheci.firmware module takes: which channel to the
firmware, and its time limit."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):  # pylint: disable=too-few-public-methods
    """Documentation of the channel options."""

    DOCUMENTATION = r'''
options:
  channel:
    description:
      - C(stub) talks over the stub pipe, served by a peer program such as C(iccsim) in place
        of the firmware (on Linux the socket C($XDG_RUNTIME_DIR/heci)).
      - C(device) opens the HECI device and connects it to the firmware client I(client_guid).
    type: str
    choices: [stub, device]
    default: stub
  client_guid:
    description:
      - The GUID of the firmware client to connect to, such as
        C({135FEC96-EDF9-4043-B130-1CE9B171EB1B}). Required when I(channel=device), refused
        otherwise.
    type: str
  timeout_ms:
    description:
      - The library's time limit, in milliseconds, of each of the two waits of an exchange on
        the device path (1 to 3600000).
      - The stub pipe has no time limit of its own. So that a peer that stops answering fails
        the host instead of hanging the play, the module bounds its whole conversation with the
        firmware, on either channel, by one deadline set when it starts - 2 x I(timeout_ms) for
        each exchange it makes, and 2 seconds to open the channel - and fails the host with a
        message that starts with C(timed out) when it passes.
    type: int
    default: 5000
  runtime_dir:
    description:
      - The runtime directory in which the library looks for the stub pipe's socket and the
        device's sockets on Linux, in place of C($XDG_RUNTIME_DIR), for hosts whose socket is
        elsewhere (a simulator started with another C(XDG_RUNTIME_DIR)).
      - Without it the module's environment decides (C(XDG_RUNTIME_DIR), else C(/tmp)).
    type: path
requirements:
  - On the managed host - the Python package C(iccheci) (Debian package C(python3-iccheci)) and the
    iccheci library it loads (C(libiccheci0), or C(ICCHECI_LIBRARY) set to its path). A module run
    without either fails with a message that names what to install.
notes:
  - A library failure fails the host with the library's message, status and its name (for
    example C(IccLibPipeOpenError)); a firmware refusal fails it with the IccStatus and its
    name (for example C(IccStatus 0x09 (AfterEndOfPost))). Other hosts carry on.
'''
