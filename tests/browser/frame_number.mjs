// The frame number nss-server's test pattern draws at the bottom left of each picture: yellow
// 3 x 5 digits, scale = height / 60 pixels a dot, from x = scale, y = height - 6 * scale.
// readPatternNumber(pixels, width, height, top) reads it from RGBA pixels (a canvas's
// getImageData) of a picture width wide whose row `top` is the picture's row height - 6 * scale
// (0 when the pixels are a strip of the digits' rows only, the picture's whole height given);
// null while unreadable. Self-contained, so that a page can run it (page.evaluate, or its text).
export function readPatternNumber(pixels, width, height, top) {
  // Rows 1..4 of each digit's font (row 0 can be covered by the moving square).
  const font = ["5557", "6227", "1747", "1717", "5711", "4717", "4757", "1111", "5757", "5717"];
  const scale = Math.max(1, Math.floor(height / 60));
  const half = Math.floor(scale / 2);
  const lit = (x, y) => {
    const i = (y * width + x) * 4;
    return 0.299 * pixels[i] + 0.587 * pixels[i + 1] + 0.114 * pixels[i + 2] > 128;
  };
  let number = 0;
  let digits = 0;
  for (let d = 0; d < 10; d++) {
    const left = scale + d * 4 * scale;
    if (left + 3 * scale > width) break;
    let rows = "";
    for (let row = 1; row < 5; row++) {
      let bits = 0;
      for (let column = 0; column < 3; column++) {
        bits = (bits << 1) | lit(left + half + column * scale, top + row * scale + half);
      }
      rows += String(bits);
    }
    if (rows === "0000") break;
    const digit = font.indexOf(rows);
    if (digit < 0) return null;
    number = number * 10 + digit;
    digits++;
  }
  return digits ? number : null;
}
