"""The frame every shore message carries, as a receiver on the broker sees it: the end-to-end
tests check it with assert_shore_frame and then look at the body of their kind of message."""

from proton import ushort

HOUR_S = 3600


def assert_shore_frame(test, message, address, ttl_hours, durable, designation,
                       message_type=None):
    """Checks with the unittest.TestCase test that message carries the shore frame: to and
    subject the address, a creation time, priority 4, no content type, the time to live and
    durability of its kind, "x-generated-by" "plo_dorn", "sequence" an AMQP long from 1 on,
    "designation" the given AMQP ushort, "plo-message-type" as given (absent for None), and a
    body that is a list of one element. Returns that element."""
    test.assertEqual(message.address, address)
    test.assertEqual(message.subject, address)
    test.assertEqual(message.priority, 4)
    test.assertIs(message.durable, durable)
    test.assertEqual(message.ttl, ttl_hours * HOUR_S)
    # python3-qpid-proton reports an unset content type as the symbol "None".
    test.assertIn(message.content_type, (None, "None"))
    test.assertGreater(message.creation_time, 0)
    props = message.properties
    test.assertEqual(props["x-generated-by"], "plo_dorn")
    test.assertIs(type(props["x-generated-by"]), str)
    test.assertIs(type(props["sequence"]), int)  # an AMQP long
    test.assertGreaterEqual(props["sequence"], 1)
    test.assertIs(type(props["designation"]), ushort)
    test.assertEqual(props["designation"], designation)
    if message_type is None:
        test.assertNotIn("plo-message-type", props)
    else:
        test.assertEqual(props["plo-message-type"], message_type)
        test.assertIs(type(props["plo-message-type"]), str)
    test.assertIsInstance(message.body, list)
    test.assertEqual(len(message.body), 1)
    return message.body[0]
