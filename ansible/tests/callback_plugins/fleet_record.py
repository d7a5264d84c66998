# -*- coding: utf-8 -*-
# Copyright (c) 2026 the iccheci developers
# MIT License (see LICENSE)
"""The fleet test's record of a run: every task result of every host and the
totals of the recap, as JSON in the file that FLEET_RECORD names, written
when the run ends. The default output still goes to the terminal."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
name: fleet_record
type: notification
short_description: Writes every task result and the recap to a JSON file
description:
  - For the collection's own tests - the file named by C(FLEET_RECORD).
requirements:
  - enabled with C(callbacks_enabled = fleet_record)
'''

import json
import os

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "fleet_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.results = []

    def _record(self, status, result):
        self.results.append(dict(host=result._host.get_name(), task=result._task.get_name(),
                                 action=result._task.action, status=status,
                                 result=result._result))

    def v2_runner_on_ok(self, result):
        self._record("ok", result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record("failed", result)

    def v2_runner_on_skipped(self, result):
        self._record("skipped", result)

    def v2_runner_on_unreachable(self, result):
        self._record("unreachable", result)

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(stats.processed.keys())
        record = dict(results=self.results,
                      stats=dict((h, stats.summarize(h)) for h in hosts))
        with open(os.environ["FLEET_RECORD"], "w") as f:
            json.dump(record, f, default=str, indent=1)
