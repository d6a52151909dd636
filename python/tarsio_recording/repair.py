"""Mending a recording whose recorder was killed: its messages, read in file
order, written again as a complete MCAP file with summary and index."""

import os

from tarsio import NotARecording
from tarsio_recording.file_order import FileOrderRecords


MCAP_MAGIC = b"\x89MCAP0\r\n"


class Repaired:
    """What a repair kept: messages, and the reader's error where the broken file ended."""

    def __init__(self, messages, damage):
        self.messages = messages
        self.damage = damage


def repair(broken, fixed, *, replace=False):
    """Writes `fixed` from every whole chunk of `broken`: the same schemas,
    channels, messages and metadata, then the summary and index a killed
    recorder never wrote. `fixed` must not exist unless `replace`.
    NotARecording when `broken` is no MCAP file or holds no whole message;
    OSError when a file cannot be read or written."""
    with open(broken, "rb") as source:
        if source.read(len(MCAP_MAGIC)) != MCAP_MAGIC:
            raise NotARecording(f"{broken} is not an MCAP file")
        source.seek(0)
        records = FileOrderRecords(source)
        from mcap.writer import Writer  # installed with the reader FileOrderRecords needs

        with open(fixed, "wb" if replace else "xb") as out:
            try:
                messages = _copy(records, Writer(out))
            except BaseException:
                os.unlink(fixed)
                raise
    if messages == 0:
        os.unlink(fixed)
        reason = f" ({type(records.damage).__name__}: {records.damage})" if records.damage else ""
        raise NotARecording(f"{broken}: no whole message to keep{reason}")
    return Repaired(messages, records.damage)


def _copy(records, writer):
    from mcap.records import Attachment, Channel, Header, Message, Metadata, Schema

    schemas, channels = {0: 0}, {}
    messages = 0
    started = False
    for record in records:
        if isinstance(record, Header):
            writer.start(record.profile, record.library)
            started = True
        elif not started:
            break  # no header first: not an MCAP file this can mend
        elif isinstance(record, Schema):
            schemas[record.id] = writer.register_schema(record.name, record.encoding, record.data)
        elif isinstance(record, Channel) and record.schema_id in schemas:
            channels[record.id] = writer.register_channel(record.topic, record.message_encoding,
                                                          schemas[record.schema_id], record.metadata)
        elif isinstance(record, Message) and record.channel_id in channels:
            writer.add_message(channels[record.channel_id], record.log_time, record.data, record.publish_time,
                               record.sequence)
            messages += 1
        elif isinstance(record, Metadata):
            writer.add_metadata(record.name, record.metadata)
        elif isinstance(record, Attachment):
            writer.add_attachment(record.create_time, record.log_time, record.name, record.media_type, record.data)
    if started:
        writer.finish()
    return messages
