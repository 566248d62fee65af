#!/bin/sh
# Writes numbers.txt: "<IEEE-754 bits as hex>\t<JavaScript String(x)>" per line.
cd "$(dirname "$0")" && node -e 'const xs=[0,-0,1,-1,0.1,0.2+0.1,1/3,-2/3,100,123.456,4.35,1e20,1e21,1.5e21,123456789012345680000,1e-6,1.5e-6,1e-7,1.234e-7,-1.5e-10,2**53,2**53+2,2**64,5e-324,2.2250738585072014e-308,1.7976931348623157e308,0.000001234,12345.6789e10,9.999999999999999e20,1e100,NaN,Infinity,-Infinity,Math.fround(0.1),Math.PI,-Math.E];const b=Buffer.alloc(8);console.log(xs.map(x=>{b.writeDoubleBE(x);return b.toString("hex")+"\t"+String(x)}).join("\n"))' > numbers.txt
