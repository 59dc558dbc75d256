"""Defaults of the native callables, read from their signatures: each default
is written once, beside its parameter in the native code, and the package's
own callables that pass it on show the same value."""

import inspect
from collections.abc import Callable
from typing import Any

from _pirovex import ecfp4_batch
from pirovex._native import FingerprintIndex, morgan


def _default(function: Callable[..., Any], parameter: str) -> Any:
    return inspect.signature(function).parameters[parameter].default


RADIUS: int = _default(ecfp4_batch, "radius")
NBITS: int = _default(ecfp4_batch, "nbits")
MORGAN_RADIUS: int = _default(morgan, "radius")
MORGAN_NBITS: int = _default(morgan, "nbits")
K: int = _default(FingerprintIndex.top_k, "k")
