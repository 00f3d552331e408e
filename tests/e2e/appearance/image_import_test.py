"""The custom background's import through tessaly-driver with payloads far above what the page
ever sends (at most an 8 MB image): refused with the driver's memory near the size of the input."""
import base64
import unittest
import os

import support


class OversizedImport(support.AppearanceTest):
    def test_oversized_payloads_are_refused_without_holding_them_several_times(self):
        image = os.urandom(63 * 1024 * 1024)
        url = "data:image/png;base64," + base64.b64encode(image).decode()  # 84 MiB
        del image
        request = {"request": {"fileName": "big.png", "mimeType": "image/png", "dataUrl": url}}
        # (command, what the answer says): the argument surface refuses the text before parsing it,
        # whichever command it is sent to.
        for command, mention in (("import_theme_image", "import_theme_image"),
                                 ("get_appearance_status", "get_appearance_status")):
            with self.subTest(command=command):
                (answer,), peak = self.home.session([(command, request)])
                self.assertFalse(answer["ok"], answer)
                self.assertIn(mention, support.json.dumps(answer, ensure_ascii=False))
                # The line as read and its copy; the parsed document and the request came on top.
                if support.PEAK_MEMORY_IS_MEANINGFUL:
                    self.assertLess(peak, 2.6 * len(url), peak)

        # Under the surface's limit but longer than the base64 of an 8 MB image: refused before
        # decoding, with the image text.
        url = "data:image/png;base64," + "A" * (12 * 1024 * 1024)
        (answer,), peak = self.home.session(
            [("import_theme_image", {"request": {"fileName": "big.png", "mimeType": "image/png", "dataUrl": url}})])
        self.assertIn("主题图片不能超过 8 MB", support.error_text(answer))
        self.assertEqual(answer["error"]["code"], "APPEARANCE_IMAGE_INVALID")
        self.assertFalse(os.path.exists(os.path.join(self.home.runtime, "themes")))


if __name__ == "__main__":
    unittest.main()
