"""Type stubs of the extension module `_tavik_core` (the PML v9 log reader)."""

from typing import Any, TypedDict, Union

_FilterLeaf = Union[list[Any], tuple[Any, Any, Any]]
_FilterTree = Union[dict[str, Any], _FilterLeaf]

class _ProcessDict(TypedDict):
    process_index: int
    pid: int
    parent_pid: int
    parent_process_index: int
    authentication_id: int
    session: int
    start_time: str
    end_time: str
    virtualized: int
    is_64_bit: bool
    integrity: str
    user: str
    process_name: str
    image_path: str
    command_line: str
    company: str
    version: str
    description: str

class _ModuleDict(TypedDict):
    base_address: int
    size: int
    path: str
    version: str
    company: str
    description: str
    timestamp: int

class RegexLimitWarning(RuntimeWarning):
    """A filter pattern reached the matching engine's limits on some events
    (or processes); those counted as not matching. The message names the
    pattern and the count."""

class VeskoReaderCore:
    """An open PML log. Raises RuntimeError ("Cannot open file: ...") when the file is no readable log."""

    def __init__(self, file_path: Union[str, bytes]) -> None: ...
    def close(self) -> None:
        """Release the file; afterwards the reader answers as an empty log."""
    def system_details(self) -> dict[str, str]:
        """"Computer Name", "Operating System", "System Root", "Logical Processors", "Memory (RAM)", "System Type"."""
    def processes(self, tz_offset_seconds: int) -> list[_ProcessDict]:
        """The process table, by process index; times shifted by the offset."""
    def process_modules(self, process_index: int) -> list[_ModuleDict]:
        """Modules of one process; IndexError "process_index N not found" for an unknown index."""
    @property
    def event_count(self) -> int: ...
    def filter_events(
        self, filter_tree: _FilterTree | None, tz_offset_seconds: int, num_threads: int = 0
    ) -> list[int]:
        """Ascending indices of the events matching the tree ({"AND": [...]}, {"OR": [...]},
        {"NOT": x}, leaves [field, operator, value]); None matches every event.

        Warns RegexLimitWarning for a pattern that could not decide some events. Raises
        RuntimeError "Log file changed size since it was opened: ..." when the file shrank,
        and KeyboardInterrupt (or what a signal handler raised) when interrupted."""
    def read_events_batch(
        self, indices: list[int], select_fields: list[str], tz_offset_seconds: int
    ) -> list[dict[str, Any]]:
        """One dict per index: "event_index", then the selected fields by canonical name.

        Raises RuntimeError "Log file changed size since it was opened: ..." when the file
        shrank, and KeyboardInterrupt (or what a signal handler raised) when interrupted."""
