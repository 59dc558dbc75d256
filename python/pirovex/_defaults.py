"""Defaults of the native callables, read from their signatures: each default
is written once, beside its parameter in the native code, and the package's
own callables that pass it on show the same value."""

import inspect
from collections.abc import Callable
from typing import Any

from _pirovex import ecfp4_batch
from pirovex._native import FingerprintIndex


def _default(function: Callable[..., Any], parameter: str) -> Any:
    return inspect.signature(function).parameters[parameter].default


RADIUS: int = _default(ecfp4_batch, "radius")
NBITS: int = _default(ecfp4_batch, "nbits")
K: int = _default(FingerprintIndex.top_k, "k")
