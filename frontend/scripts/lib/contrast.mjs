// What both browser tests measure of text that axe cannot judge: WCAG's contrast of a text colour
// against the pixels painted behind it.

// WCAG's relative luminance and contrast ratio of two sRGB colours ([r, g, b], 0-255).
export function luminance([r, g, b]) {
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The lightest and the darkest pixel ([r, g, b] each) of a PNG screenshot, decoded in `page`.
// From bytes, not a data: address, which a page's policy may refuse to load.
export async function extremePixels(page, png) {
  return page.evaluate(async (b64) => {
    const img = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }));
    const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, img.width, img.height).data;
    const lum = (i) => 0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2];
    let hi = 0;
    let lo = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (lum(i) > lum(hi)) hi = i;
      if (lum(i) < lum(lo)) lo = i;
    }
    return [[d[hi], d[hi + 1], d[hi + 2]], [d[lo], d[lo + 1], d[lo + 2]]];
  }, png.toString('base64'));
}
