# Type stub of the extension module pirovex._native: the fingerprint index,
# the readers' verdicts on texts, Morgan fingerprints and molecular weights
# over the faithful reading, the clusterings, the process's runtime facts and
# the faithful reading's per-atom answers for comparisons, and the record
# splitter that the package's reading of files uses.
from collections.abc import Buffer, Callable, Sequence
from os import PathLike
from typing import Any, Literal, Self, SupportsFloat, SupportsIndex, TypedDict, final, overload

import numpy as np
import numpy.typing as npt

__all__ = [
    "FingerprintIndex",
    "LibraryTexts",
    "valid_smiles",
    "morgan",
    "molecular_weight",
    "runtime_info",
    "neighbour_graph",
    "butina",
    "sphere_exclusion",
    "maxmin",
]

class _RuntimeInfo(TypedDict):
    tanimoto_kernels: list[str]
    tanimoto_kernel: str
    workers: int
    workers_origin: str

@final
class LibraryTexts(Sequence[str]):
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> str: ...
    @overload
    def __getitem__(self, key: slice, /) -> list[str]: ...
    def __contains__(self, value: object, /) -> bool: ...
    def index(self, value: object, /) -> int: ...  # type: ignore[override]
    def count(self, value: object, /) -> int: ...

@final
class FingerprintIndex:
    def __new__(cls, fingerprints: npt.NDArray[np.uint8]) -> Self: ...
    @classmethod
    def from_packed(cls, bits: npt.NDArray[np.uint8], nbits: SupportsIndex) -> Self: ...
    @classmethod
    def _from_words(cls, segments: Sequence[npt.NDArray[np.uint8]], nbits: SupportsIndex) -> Self: ...
    @classmethod
    def _save_words(
        cls,
        segments: Sequence[npt.NDArray[np.uint8]],
        nbits: SupportsIndex,
        path: str | bytes | PathLike[str] | PathLike[bytes],
        metadata: Buffer = b"",
    ) -> None: ...
    @classmethod
    def load(cls, path: str | bytes | PathLike[str] | PathLike[bytes]) -> Self: ...
    @classmethod
    def _load_pickled(
        cls, path: str | bytes | PathLike[str] | PathLike[bytes], bytes: SupportsIndex, header_checksum: SupportsIndex
    ) -> Self: ...
    def __len__(self) -> int: ...
    @property
    def nbits(self) -> int: ...
    @property
    def metadata(self) -> bytes: ...
    @property
    def ids(self) -> LibraryTexts | None: ...
    @property
    def smiles(self) -> LibraryTexts | None: ...
    def top_k(
        self,
        queries: npt.NDArray[np.uint8],
        k: SupportsIndex = 10,
        *,
        floor: SupportsFloat | SupportsIndex | npt.NDArray[np.float32] = 0.0,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def threshold(
        self, queries: npt.NDArray[np.uint8], threshold: SupportsFloat | SupportsIndex
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
    def save(self, path: str | bytes | PathLike[str] | PathLike[bytes], metadata: Buffer = b"") -> None: ...
    def _metadata_head(self, size: SupportsIndex) -> bytes: ...
    def __reduce__(self) -> tuple[Callable[..., FingerprintIndex], tuple[Any, ...]]: ...

def valid_smiles(
    smiles_list: Sequence[str], reading: Literal["documented", "faithful"] = "documented"
) -> npt.NDArray[np.bool_]: ...
def morgan(
    smiles: Sequence[str],
    *,
    radius: SupportsIndex = 2,
    nbits: SupportsIndex = 2048,
    features: object = False,
    chirality: object = False,
    counts: object = False,
) -> npt.NDArray[np.uint8]: ...
def molecular_weight(smiles: Sequence[str]) -> npt.NDArray[np.float64]: ...
def runtime_info() -> _RuntimeInfo: ...
def _set_worker_count(count: SupportsIndex) -> bool: ...
def neighbour_graph(
    index: FingerprintIndex, threshold: SupportsFloat | SupportsIndex
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]: ...
def butina(
    offsets: npt.NDArray[np.int64],
    indices: npt.NDArray[np.int64],
    scores: npt.NDArray[np.float32],
    threshold: SupportsFloat | SupportsIndex,
    recount: bool,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def sphere_exclusion(
    index: FingerprintIndex, threshold: SupportsFloat | SupportsIndex, order: npt.NDArray[np.int64]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def maxmin(index: FingerprintIndex, n: SupportsIndex, first: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]: ...
def _morgan_and_valid(
    smiles: Sequence[str],
    *,
    radius: SupportsIndex = 2,
    nbits: SupportsIndex = 2048,
    features: object = False,
    chirality: object = False,
    counts: object = False,
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]: ...
def _index_rows(
    smiles: tuple[Buffer, npt.NDArray[np.int64]],
    fingerprint: str,
    radius: SupportsIndex,
    nbits: SupportsIndex,
    *,
    features: object = False,
    chirality: object = False,
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]: ...
def _read_faithfully(
    smiles: Sequence[str],
) -> list[str | tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_], npt.NDArray[np.uint8]]]: ...
def _split_records(
    block: Buffer,
    at_end: object,
    first_line: SupportsIndex,
    max_records: SupportsIndex,
    delimiter: str,
    smiles_column: SupportsIndex = 0,
    id_column: SupportsIndex | None = None,
) -> tuple[
    tuple[bytes, npt.NDArray[np.int64]], tuple[bytes, npt.NDArray[np.int64]], npt.NDArray[np.int64], int, int
]: ...
def _split_header(block: Buffer, at_end: object, delimiter: str) -> tuple[list[str], int, int] | None: ...
def _sniff_delimiter(header: Buffer, fallback: str) -> str: ...
def _decode_texts(texts: tuple[Buffer, npt.NDArray[np.int64]]) -> list[str]: ...
def _encode_library(
    header: Buffer,
    parts: Sequence[
        tuple[tuple[Buffer, npt.NDArray[np.int64]], tuple[Buffer, npt.NDArray[np.int64]], npt.NDArray[np.int64]]
    ],
) -> npt.NDArray[np.uint8]: ...
